// The platform unit on Windows: the wide (UTF-16) interface throughout, so that every name is
// found, printed and removed as it is, whatever the code page; paths in the \\?\ form, so that
// deep trees work past 260 characters; files opened as the entry itself (never through a
// reparse point) and shared for reading, writing and deleting, so that nobody is locked out.
// Paths are kept as UTF-8 (WTF-8 for the rare name that is not valid UTF-16). Errors are
// reported as errno values, as on Linux, where one stands for Windows' code, and as Windows'
// own code otherwise (WINDOWS_ERROR_BASE).
#include "base/platform/platform.h"
#include "base/platform/name_codec.h"
#include "base/platform/shared.h"

#include <windows.h>
#include <winternl.h>

#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <new>
#include <vector>

#include <wx/filefn.h>
#include <wx/log.h>
#include <wx/strconv.h>

namespace {

// ---- Names: UTF-8 (WTF-8) and UTF-16 (name_codec.h) ----

std::wstring Wide(const std::string& text) { return WideName(text); }

std::string Narrow(const wchar_t* wide, size_t length) { return NarrowName(wide, length); }

std::string Narrow(const std::wstring& wide) { return NarrowName(wide.data(), wide.size()); }

// The \\?\ form of `path`, made absolute: no length limit, and no rewriting of names that the
// plain form would take for devices (CON, NUL) or trim (a trailing dot or blank).
std::wstring ApiPath(const std::string& path) {
    const std::wstring wide = Wide(path);
    if (wide.rfind(L"\\\\?\\", 0) == 0) return wide;
    const DWORD needed = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (needed == 0) return wide;
    std::wstring full(needed, L'\0');
    const DWORD length = GetFullPathNameW(wide.c_str(), needed, full.data(), nullptr);
    full.resize(length);
    if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

// ---- Errors ----

// The rest of the program tells some errors apart by their errno value (ENOENT, ENOSPC,
// EEXIST), so a Windows code that one of them stands for becomes it; any other is kept as
// itself, so that the line that names it gives Windows' own number and text rather than a
// reason that is not the one.
[[nodiscard]] int CodeOf(DWORD error) {
    switch (error) {
        case ERROR_SUCCESS: return 0;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME:
        case ERROR_INVALID_DRIVE: return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_PRIVILEGE_NOT_HELD: return EACCES;
        case ERROR_ALREADY_EXISTS:
        case ERROR_FILE_EXISTS: return EEXIST;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: return ENOSPC;
        case ERROR_DIRECTORY: return ENOTDIR;
        case ERROR_DIR_NOT_EMPTY: return ENOTEMPTY;
        case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY: return ENOMEM;
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
        case ERROR_FILENAME_EXCED_RANGE: return EINVAL;
        case ERROR_BROKEN_PIPE:
        case ERROR_NO_DATA: return EPIPE;
        case ERROR_WRITE_PROTECT: return EROFS;
        case ERROR_NOT_SAME_DEVICE: return EXDEV;
        case ERROR_INVALID_HANDLE: return EBADF;
        default:
            return error <= static_cast<DWORD>(MAX_KEPT_WINDOWS_ERROR) ? WINDOWS_ERROR_BASE + static_cast<int>(error)
                                                                          : EIO;
    }
}

[[nodiscard]] int LastCode() { return CodeOf(GetLastError()); }

// ---- Descriptors: handles behind C runtime numbers ----

HANDLE HandleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

[[nodiscard]] int DescriptorOf(HANDLE handle, int& fd) {
    const int number = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_BINARY);
    if (number < 0) {
        CloseHandle(handle);
        return EMFILE;
    }
    fd = number;
    return 0;
}

// ---- Status ----

constexpr int64_t UNIX_EPOCH_IN_FILETIME = 116444736000000000LL;

int64_t NanosecondsOf(int64_t fileTime) { return (fileTime - UNIX_EPOCH_IN_FILETIME) * 100; }

int64_t NanosecondsOf(const FILETIME& time) {
    return NanosecondsOf(static_cast<int64_t>(static_cast<uint64_t>(time.dwHighDateTime) << 32 | time.dwLowDateTime));
}

[[nodiscard]] int StatusOfHandle(HANDLE handle, FileStatus& status) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle, &info)) return LastCode();
    FileStatus result;
    result.device = info.dwVolumeSerialNumber;
    result.inode = static_cast<uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
    result.size = static_cast<uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
    result.modifiedNs = NanosecondsOf(info.ftLastWriteTime);
    result.changedNs = result.modifiedNs;
    result.links = info.nNumberOfLinks;
    FILE_BASIC_INFO basic;
    if (GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)) {
        result.changedNs = NanosecondsOf(basic.ChangeTime.QuadPart);
    }
    const bool reparse = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    result.directory = !reparse && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    result.regular = !reparse && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    status = result;
    return 0;
}

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The entry at `path` itself, never what a reparse point leads to.
HANDLE OpenEntry(const std::wstring& path, DWORD access, DWORD flags) {
    return CreateFileW(path.c_str(), access, SHARE_ALL, nullptr, OPEN_EXISTING, flags | FILE_FLAG_OPEN_REPARSE_POINT,
                       nullptr);
}

// Gives a freshly opened file a descriptor and takes its status into `status`.
[[nodiscard]] int CheckOpenedFile(HANDLE handle, FileStatus& status, int& fd) {
    if (handle == INVALID_HANDLE_VALUE) return LastCode();
    int opened = -1;
    const int error = DescriptorOf(handle, opened);
    if (error != 0) return error;
    return KeepIfRegularFile(opened, status, fd);
}

// ---- Work relative to an open directory ----

// Opens `name` inside the directory `dir` itself, by the directory's handle: however the
// directory's path changes meanwhile, nothing outside it is reached.
NTSTATUS OpenRelativeStatus(int dirFd, const std::string& name, ACCESS_MASK access, ULONG options, HANDLE& handle,
                            ULONG share = SHARE_ALL) {
    std::wstring wide = Wide(name);
    UNICODE_STRING objectName;
    objectName.Buffer = wide.data();
    objectName.Length = static_cast<USHORT>(wide.size() * sizeof(wchar_t));
    objectName.MaximumLength = objectName.Length;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &objectName, OBJ_CASE_INSENSITIVE, HandleOf(dirFd), nullptr);
    IO_STATUS_BLOCK io;
    return NtCreateFile(&handle, access | SYNCHRONIZE, &attributes, &io, nullptr, 0, share, FILE_OPEN,
                        options | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT, nullptr, 0);
}

[[nodiscard]] int CodeOfStatus(NTSTATUS status) { return status >= 0 ? 0 : CodeOf(RtlNtStatusToDosError(status)); }

[[nodiscard]] int OpenRelative(int dirFd, const std::string& name, ACCESS_MASK access, ULONG options, HANDLE& handle) {
    return CodeOfStatus(OpenRelativeStatus(dirFd, name, access, options, handle));
}

constexpr NTSTATUS SHARING_VIOLATION = static_cast<NTSTATUS>(0xC0000043L);

// For a removal, a file that another program holds open against it is in use, not forbidden.
[[nodiscard]] int RemovalCodeOf(NTSTATUS status) { return status == SHARING_VIOLATION ? FILE_IN_USE_ERROR : CodeOfStatus(status); }

bool IsHidden(DWORD attributes) { return (attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) != 0; }

// A subdirectory's identity is what the listed directory's own listing says of it (`fileId`
// on the volume `device`), as on Linux: opening it by name would follow a link put there
// meanwhile on a system without reparse points (Wine). Where the listing gives no file ID
// (0), the entry opened as itself inside the listed directory tells.
void ClassifyDirectory(int dirFd, uint64_t device, uint64_t fileId, ListedEntry& entry) {
    if (fileId != 0) {
        entry.kind = EntryKind::Directory;
        entry.status.directory = true;
        entry.status.device = device;
        entry.status.inode = fileId;
        return;
    }
    HANDLE handle = INVALID_HANDLE_VALUE;
    int error = OpenRelative(dirFd, entry.name, FILE_READ_ATTRIBUTES, 0, handle);
    if (error == 0) {
        error = StatusOfHandle(handle, entry.status);
        CloseHandle(handle);
    }
    if (error != 0) {
        entry.kind = EntryKind::Unexaminable;
        entry.error = error;
    } else if (entry.status.directory) {
        entry.kind = EntryKind::Directory;
    }
}

// Files are opened inside the listed directory by its handle (`dirFd`), as the entry itself:
// whatever the directory's path leads to meanwhile, nothing outside it is reached.
void ClassifyEntry(int dirFd, DWORD attributes, uint64_t device, uint64_t fileId, ListedEntry& entry,
                   WithFirstBytes withFirstBytes) {
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return;  // links, junctions, mount points
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        ClassifyDirectory(dirFd, device, fileId, entry);
        return;
    }
    entry.kind = EntryKind::RegularFile;
    HANDLE handle = INVALID_HANDLE_VALUE;
    int fd = -1;
    int error = OpenRelative(dirFd, entry.name, GENERIC_READ, 0, handle);
    if (error == 0) error = CheckOpenedFile(handle, entry.status, fd);
    TakeListedFile(error, fd, entry, withFirstBytes);
}

// Between the listing that found a directory and the one that lists it, another program may
// have put a junction, a link or another directory under its name, or under the name of one
// above it: the path alone may then lead out of the trees. With `expected`, only the directory
// the listing saw is opened, as the entry itself, never through a reparse point; without, the
// path is followed wherever it leads.
[[nodiscard]] int OpenDirectoryToList(const std::wstring& path, const FileStatus* expected, int& fd, FileStatus& status,
                        ListingProblems& problems) {
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (expected != nullptr ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
    const HANDLE handle = CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                      SHARE_ALL, nullptr, OPEN_EXISTING, flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return LastCode();
    problems.statusError = StatusOfHandle(handle, status);
    int error = expected == nullptr ? 0 : problems.statusError;
    if (error == 0 && expected != nullptr &&
        (!status.directory || status.device != expected->device || status.inode != expected->inode)) {
        error = FILE_CHANGED_ERROR;
    }
    if (error != 0) {
        CloseHandle(handle);
        return error;
    }
    return DescriptorOf(handle, fd);
}

// ---- Standard streams and the console ----

// Set once by SetUpPlatform, read by the exit handler after main's thread is done.
UINT originalOutputCodePage = 0;

void RestoreOutputCodePage() {
    if (originalOutputCodePage != 0) SetConsoleOutputCP(originalOutputCodePage);
}

bool IsConsole(DWORD which) {
    DWORD mode;
    const HANDLE handle = GetStdHandle(which);
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetFileType(handle) == FILE_TYPE_CHAR &&
           GetConsoleMode(handle, &mode);
}

// Runs on a thread of the system's own. The event plus one, as CTRL_C_EVENT is 0.
BOOL WINAPI OnConsoleControl(DWORD event) {
    if (KeptStopWhileDeferred(static_cast<int>(event) + 1)) return TRUE;
    if (ClaimLineForStop()) {
        DWORD written;
        WriteFile(GetStdHandle(STD_ERROR_HANDLE), ERASE_LINE, sizeof ERASE_LINE - 1, &written, nullptr);
        WriteFile(GetStdHandle(STD_ERROR_HANDLE), WRAP_ON, sizeof WRAP_ON - 1, &written, nullptr);
    }
    EndingReportWrites();
    return FALSE;  // the default: the process ends
}

}  // namespace

void SetUpPlatform() {
    FillClosedStandardStreams();
    // The report is the same bytes as on Linux: UTF-8, lines ended by a line feed alone.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    // Once only: a second call would take UTF-8 for the code page to give back.
    if (originalOutputCodePage == 0 && (IsConsole(STD_OUTPUT_HANDLE) || IsConsole(STD_ERROR_HANDLE))) {
        originalOutputCodePage = GetConsoleOutputCP();
        SetConsoleOutputCP(CP_UTF8);
        std::atexit(RestoreOutputCodePage);
    }
    // The progress line erases itself with the terminal's own sequence.
    DWORD mode = 0;
    const HANDLE errorHandle = GetStdHandle(STD_ERROR_HANDLE);
    if (IsConsole(STD_ERROR_HANDLE) && GetConsoleMode(errorHandle, &mode)) {
        SetConsoleMode(errorHandle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    }
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
    SendLogToStandardError(wxConvUTF8);
}

bool StandardStreamClosed(int fd) { return _get_osfhandle(fd) == -1; }

int OpenNullDevice(bool forWriting) { return _open("NUL", forWriting ? _O_WRONLY : _O_RDONLY); }

// The C library puts the new handle in the process's standard stream of that number too.
int MoveDescriptor(int from, int to) {
    const int error = _dup2(from, to) != 0 ? errno : 0;
    _close(from);
    return error;
}

wxString ErrorText(int error) {
    if (!IsWindowsError(error)) return wxString(std::strerror(error));
    wchar_t* text = nullptr;
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, static_cast<DWORD>(error - WINDOWS_ERROR_BASE), 0, reinterpret_cast<wchar_t*>(&text),
                       0, nullptr);
    std::wstring wide(text != nullptr ? text : L"", length);
    if (text != nullptr) LocalFree(text);
    // Inside the error line's parentheses, as the C library's texts are: no full stop, no line end.
    while (!wide.empty() && std::wcschr(L". \r\n", wide.back()) != nullptr) wide.pop_back();
    return wide.empty() ? wxString("Windows has no text for it") : wxString(wide);
}

std::vector<std::string> CommandLineArguments(int, char**) {
    std::vector<std::string> arguments;
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) return arguments;
    for (int i = 1; i < count; ++i) arguments.push_back(Narrow(wide[i], std::wcslen(wide[i])));
    LocalFree(wide);
    return arguments;
}

bool IsRootPath(const std::string& path) {
    if (path == "\\") return true;
    // A drive root: "C:\".
    if (path.size() == 3 && path[1] == ':' && path[2] == '\\') return true;
    // A share root: "\\server\share\", with nothing after the share's name.
    if (path.rfind("\\\\", 0) == 0 && path.back() == '\\') {
        const size_t server = path.find('\\', 2);
        return server != std::string::npos && server > 2 && path.find('\\', server + 1) == path.size() - 1 &&
               path.size() - 1 > server + 1;
    }
    return false;
}

wxString PathForLog(const std::string& path) { return wxString(Wide(path)); }

std::string PathFromWx(const wxString& path) { return Narrow(path.ToStdWstring()); }

namespace {

// One entry of the listing of the directory `dirFd`, whose status is `dirStatus` unless
// problems.statusError says it could not be taken.
void TakeEntry(int dirFd, const FileStatus& dirStatus, const FILE_ID_BOTH_DIR_INFO& found,
               std::vector<ListedEntry>& entries, ListingProblems& problems, WithFirstBytes withFirstBytes) {
    const std::string name = Narrow(found.FileName, found.FileNameLength / sizeof(wchar_t));
    if (name == "." || name == "..") return;
    if (IsLeftoverName(name)) problems.leftovers.push_back(name);
    if (IsHidden(found.FileAttributes) || IsLeftoverName(name)) return;
    ListedEntry entry;
    entry.name = name;
    const uint64_t fileId = problems.statusError == 0 ? static_cast<uint64_t>(found.FileId.QuadPart) : 0;
    ClassifyEntry(dirFd, found.FileAttributes, dirStatus.device, fileId, entry, withFirstBytes);
    entries.push_back(std::move(entry));
}

}  // namespace

// The directory is listed by its open handle, not by its path, so that the names are those of
// the directory whose identity was taken.
int ListDirectory(const std::string& dir, const FileStatus* expected, std::vector<ListedEntry>& entries,
                  FileStatus& dirStatus, ListingProblems& problems, WithFirstBytes withFirstBytes, SizesSeen*) {
    int dirFd = -1;
    const int error = OpenDirectoryToList(ApiPath(dir), expected, dirFd, dirStatus, problems);
    if (error != 0) return error;
    if (problems.statusError == 0 && !dirStatus.directory) {
        _close(dirFd);
        return ENOTDIR;
    }
    // Aligned for the records in it.
    std::vector<LONGLONG> buffer(64 * 1024 / sizeof(LONGLONG));
    const DWORD size = static_cast<DWORD>(buffer.size() * sizeof(LONGLONG));
    for (FILE_INFO_BY_HANDLE_CLASS part = FileIdBothDirectoryRestartInfo;; part = FileIdBothDirectoryInfo) {
        if (!GetFileInformationByHandleEx(HandleOf(dirFd), part, buffer.data(), size)) {
            const DWORD listingError = GetLastError();
            // Even a drive's root, which lists no "." entry, can be empty.
            if (listingError == ERROR_NO_MORE_FILES || listingError == ERROR_FILE_NOT_FOUND) break;
            _close(dirFd);
            if (part == FileIdBothDirectoryRestartInfo) return CodeOf(listingError);
            problems.readError = CodeOf(listingError);
            return 0;
        }
        const unsigned char* at = reinterpret_cast<const unsigned char*>(buffer.data());
        for (;;) {
            const auto& found = *reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(at);
            TakeEntry(dirFd, dirStatus, found, entries, problems, withFirstBytes);
            if (found.NextEntryOffset == 0) break;
            at += found.NextEntryOffset;
        }
    }
    _close(dirFd);
    return 0;
}

int StatLinkTarget(const std::string&, FileStatus&) { return ENOSYS; }

int OpenForReading(const std::string& path, FileStatus& status, int& fd) {
    return CheckOpenedFile(OpenEntry(ApiPath(path), GENERIC_READ, 0), status, fd);
}

int OpenAt(int dirFd, const std::string& name, FileStatus& status, int& fd) {
    HANDLE handle = INVALID_HANDLE_VALUE;
    const int error = OpenRelative(dirFd, name, GENERIC_READ, FILE_NON_DIRECTORY_FILE, handle);
    if (error != 0) return error;
    return CheckOpenedFile(handle, status, fd);
}

int ReadAt(int fd, unsigned char* buffer, size_t length, uint64_t offset, size_t& count) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD read = 0;
    const DWORD wanted = static_cast<DWORD>(std::min<size_t>(length, 1u << 30));
    if (!ReadFile(HandleOf(fd), buffer, wanted, &read, &at)) {
        if (GetLastError() != ERROR_HANDLE_EOF) return LastCode();
        read = 0;
    }
    count = read;
    return 0;
}

// Windows has no read that gives up rather than wait for the disk.
int ReadIfInMemory(int, unsigned char*, size_t, uint64_t, size_t&) { return ENOSYS; }

int HeldInMemory(int, uint64_t, uint64_t, bool&) { return ENOSYS; }

void AdviseSequential(int) {}

int StatOpenFile(int fd, FileStatus& status) { return StatusOfHandle(HandleOf(fd), status); }

void CloseFile(int fd) { _close(fd); }

int OpenDirectory(const std::string& path, int& fd, FileStatus& status) {
    // Followed if it is a link: callers compare the status with what they expect.
    const HANDLE handle = CreateFileW(ApiPath(path).c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                      SHARE_ALL, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return LastCode();
    int opened = -1;
    const int error = DescriptorOf(handle, opened);
    if (error != 0) return error;
    return KeepWithStatus(opened, status, fd);
}

int StatAt(int dirFd, const std::string& name, FileStatus& status) {
    HANDLE handle = INVALID_HANDLE_VALUE;
    const int error = OpenRelative(dirFd, name, FILE_READ_ATTRIBUTES, 0, handle);
    if (error != 0) return error;
    const int statusError = StatusOfHandle(handle, status);
    CloseHandle(handle);
    return statusError;
}

int RenameAtWithoutReplacing(int dirFd, const std::string& from, const std::string& to) {
    HANDLE handle = INVALID_HANDLE_VALUE;
    int error = RemovalCodeOf(OpenRelativeStatus(dirFd, from, DELETE, 0, handle));
    if (error != 0) return error;
    // The new name is taken relative to the directory's handle too.
    const std::wstring target = Wide(to);
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFORMATION) + target.size() * sizeof(wchar_t));
    auto* rename = reinterpret_cast<FILE_RENAME_INFORMATION*>(buffer.data());
    rename->ReplaceIfExists = FALSE;
    rename->RootDirectory = HandleOf(dirFd);
    rename->FileNameLength = static_cast<ULONG>(target.size() * sizeof(wchar_t));
    std::memcpy(rename->FileName, target.data(), target.size() * sizeof(wchar_t));
    IO_STATUS_BLOCK io;
    const NTSTATUS result =
        NtSetInformationFile(handle, &io, rename, static_cast<ULONG>(buffer.size()), FileRenameInformation);
    if (result < 0) error = CodeOf(RtlNtStatusToDosError(result));
    CloseHandle(handle);
    return error;
}

bool IsOutOfRoom(int error) { return error == ENOSPC; }

namespace {

// Opens `name` of `dirFd` for a hold that lets others do no more than `share`.
int OpenHeld(int dirFd, const std::string& name, ACCESS_MASK access, ULONG share, RemovalHold& hold) {
    HANDLE handle = INVALID_HANDLE_VALUE;
    const int error = RemovalCodeOf(OpenRelativeStatus(dirFd, name, access | FILE_READ_DATA | FILE_READ_ATTRIBUTES,
                                                        FILE_NON_DIRECTORY_FILE, handle, share));
    if (error != 0) return error;
    FileStatus status;
    int fd = -1;
    const int checked = CheckOpenedFile(handle, status, fd);
    if (checked != 0) return checked;
    hold.fd = fd;
    hold.writersKeptOut = true;
    hold.status = status;
    return 0;
}

}  // namespace

int OpenForRemoval(int dirFd, const std::string& name, RemovalHold& hold) {
    // Sharing no write access: the open is refused while another program has the file open for
    // writing (a writable view of it included), and nobody can open it for writing while it is
    // held. The file goes when this handle closes, by which name it has then.
    return OpenHeld(dirFd, name, DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE, hold);
}

// Nor may anybody remove or rename the file that stays while it is held.
int OpenToKeep(int dirFd, const std::string& name, RemovalHold& hold) {
    return OpenHeld(dirFd, name, 0, FILE_SHARE_READ, hold);
}

// Nobody else could write to the file since it was held: only its status is looked at again.
int CheckHeld(const RemovalHold& hold) {
    FileStatus now;
    const int error = StatOpenFile(hold.fd, now);
    if (error != 0) return error;
    const FileStatus& then = hold.status;
    const bool same = now.device == then.device && now.inode == then.inode && now.size == then.size &&
                      now.modifiedNs == then.modifiedNs && now.changedNs == then.changedNs;
    return same ? 0 : FILE_CHANGED_ERROR;
}

int RemoveHeld(int, const std::string&, RemovalHold& hold, bool& freed, bool& writerRaced) {
    writerRaced = false;
    const int error = CheckHeld(hold);
    if (error != 0) return error;
    FILE_DISPOSITION_INFO disposition{TRUE};
    if (!SetFileInformationByHandle(HandleOf(hold.fd), FileDispositionInfo, &disposition, sizeof disposition)) {
        return LastCode();
    }
    freed = hold.status.links <= 1;
    return 0;
}

void CloseRemovalHold(RemovalHold& hold) {
    if (hold.fd < 0) return;
    _close(hold.fd);
    hold.fd = -1;
}

int ViewFileSystemKind(int fd, std::string& kind) {
    kind.clear();
    const HANDLE handle = HandleOf(fd);
    FILE_REMOTE_PROTOCOL_INFO remote;
    if (GetFileInformationByHandleEx(handle, FileRemoteProtocolInfo, &remote, sizeof remote)) {
        kind = "network";
        return 0;
    }
    wchar_t name[MAX_PATH + 1] = {};
    // A file system that cannot be asked could be any of them.
    if (!GetVolumeInformationByHandleW(handle, nullptr, 0, nullptr, nullptr, nullptr, name, MAX_PATH + 1)) {
        const int error = LastCode();
        return error != 0 ? error : EIO;
    }
    const std::string fileSystem = Narrow(name, std::wcslen(name));
    // File systems in user space: they may show another file system's files.
    for (const char* view : {"FUSE", "WinFsp", "Dokan", "DOKAN", "fuse"}) {
        if (fileSystem.find(view) != std::string::npos) kind = fileSystem;
    }
    return 0;
}

int64_t WallClockNs() {
    FILETIME now;
    GetSystemTimePreciseAsFileTime(&now);
    return NanosecondsOf(now);
}

void EndBySignal(int) {
    // The status Windows gives a program that Ctrl-C ended.
    ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
}

bool StandardInputIsTerminal() { return IsConsole(STD_INPUT_HANDLE); }

bool StandardOutputIsTerminal() { return IsConsole(STD_OUTPUT_HANDLE); }

bool StandardErrorIsTerminal() { return IsConsole(STD_ERROR_HANDLE); }

bool TerminalTakesWholeLines() {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) && (mode & ENABLE_LINE_INPUT) != 0;
}

int ReadStandardInput(char* buffer, size_t length, size_t& count) {
    DWORD read = 0;
    if (!ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, static_cast<DWORD>(length), &read, nullptr)) {
        const DWORD error = GetLastError();
        if (error != ERROR_BROKEN_PIPE && error != ERROR_HANDLE_EOF) return CodeOf(error);
        read = 0;
    }
    count = read;
    return 0;
}

int WaitForStandardInput(int milliseconds, bool& ready) {
    const DWORD waited = WaitForSingleObject(GetStdHandle(STD_INPUT_HANDLE), static_cast<DWORD>(milliseconds));
    if (waited == WAIT_FAILED) return LastCode();
    ready = waited == WAIT_OBJECT_0;
    return 0;
}

int DiscardTypedInput(bool& discarded) {
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD events = 0;
    // Any input event counts, a key released or the mouse too: it can only be told roughly.
    discarded = GetNumberOfConsoleInputEvents(input, &events) && events > 0;
    return FlushConsoleInputBuffer(input) ? 0 : LastCode();
}

int LookAtOutputPipe(OutputPipe& pipe) {
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    pipe.isPipe = GetFileType(output) == FILE_TYPE_PIPE;
    if (!pipe.isPipe) return 0;
    FILE_PIPE_LOCAL_INFORMATION info{};
    IO_STATUS_BLOCK io;
    const NTSTATUS result = NtQueryInformationFile(output, &io, &info, sizeof info, FilePipeLocalInformation);
    if (result < 0) return CodeOf(RtlNtStatusToDosError(result));
    constexpr ULONG DISCONNECTED = 1, CLOSING = 4;
    pipe.readerGone = info.NamedPipeState == DISCONNECTED || info.NamedPipeState == CLOSING;
    // The writing end cannot tell what waits unread: a read pending at the other end takes
    // from its quota as if it were written, and waiting for that to come back would wait for
    // ever. Unknown, it counts as 0.
    pipe.unread = 0;
    return 0;
}

void FailWritesToAbandonedPipes() {}

// A pipe's writing end is told of nothing when the reader goes; only a write fails then.
int WaitForOutputPipeReaderToLeave(int, bool& gone) {
    gone = false;
    return ENOSYS;
}

// Windows names no process that holds the other end of an anonymous pipe.
int FindOutputPipeReaders(PipeReaders& readers) {
    readers.found = false;
    return 0;
}

int WaitForPipeReadersToEnd(const PipeReaders&) { return 0; }

void CutStandardOutputBack(uint64_t length) {
    const int output = _fileno(stdout);
    struct _stati64 st;
    if (length == 0 || _fstati64(output, &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG) return;
    const __int64 end = _lseeki64(output, 0, SEEK_CUR);
    if (end < 0 || end != st.st_size || static_cast<uint64_t>(end) < length) return;
    const __int64 cut = end - static_cast<__int64>(length);
    if (_chsize_s(output, cut) == 0) _lseeki64(output, cut, SEEK_SET);
}

unsigned TerminalWidth() {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) return 0;
    return static_cast<unsigned>(info.srWindow.Right - info.srWindow.Left + 1);
}

unsigned ProcessorsAllowed() {
    DWORD_PTR process = 0, system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return 0;
    unsigned count = 0;
    for (; process != 0; process &= process - 1) ++count;
    return count;
}

// Windows counts a thread's processor time but not how long it waited for a processor, so a
// wait on the disk cannot be told from one on the other threads.
int ThreadProcessorTimes(int64_t&, int64_t&, uint64_t&) { return ENOSYS; }

size_t DescriptorsAvailable() {
    // The C runtime numbers at most 2048 handles at once; the system itself allows millions.
    constexpr size_t RUNTIME_DESCRIPTORS = 2048;
    size_t open = 0;
    for (int fd = 0; fd < static_cast<int>(RUNTIME_DESCRIPTORS); ++fd) {
        if (_get_osfhandle(fd) != -1) ++open;
    }
    return RUNTIME_DESCRIPTORS - open;
}

// Handles belong to the process, and opening one takes no lock that threads would meet in.
int UseOwnDescriptorTable() { return 0; }

uint64_t AddressSpaceLeft() {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    if (!GlobalMemoryStatusEx(&status)) return UINT64_MAX;
    // A 64-bit program's is counted in terabytes: only a 32-bit one's is a bound.
    return sizeof(void*) == 4 ? status.ullAvailVirtual : UINT64_MAX;
}

namespace {

struct ThreadStart {
    void (*run)(void*);
    void* argument;
};

unsigned __stdcall RunThreadStart(void* start) {
    const ThreadStart begin = *static_cast<ThreadStart*>(start);
    delete static_cast<ThreadStart*>(start);
    begin.run(begin.argument);
    return 0;
}

}  // namespace

// The size is what the thread reserves of the address space, as the program's own default
// stack is, not what it commits at once.
int StartThread(size_t stackBytes, void (*run)(void*), void* argument, ThreadHandle& thread) {
    ThreadStart* start = new (std::nothrow) ThreadStart{run, argument};
    if (start == nullptr) return ENOMEM;
    const uintptr_t handle = _beginthreadex(nullptr, static_cast<unsigned>(stackBytes), RunThreadStart, start,
                                            STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (handle == 0) {
        const int error = errno != 0 ? errno : EAGAIN;
        delete start;
        return error;
    }
    thread.id = handle;
    return 0;
}

void JoinThread(ThreadHandle& thread) {
    const HANDLE handle = reinterpret_cast<HANDLE>(thread.id);
    WaitForSingleObject(handle, INFINITE);
    CloseHandle(handle);
    thread.id = 0;
}
