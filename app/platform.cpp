// POSIX implementation of the platform unit.
#include "app/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include <wx/log.h>
#include <wx/strconv.h>

namespace {

// File names are bytes, not text. Invalid UTF-8 bytes decode to private-use characters that
// encode back to the same bytes, so a Latin-1 name never turns into its UTF-8 look-alike.
wxMBConvUTF8 fileNameConv(wxMBConvUTF8::MAP_INVALID_UTF8_TO_PUA);

int64_t ModifiedNs(const struct stat& st) {
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

FileStatus FromStat(const struct stat& st) {
    FileStatus status;
    status.device = st.st_dev;
    status.inode = st.st_ino;
    status.size = static_cast<uint64_t>(st.st_size);
    status.modifiedNs = ModifiedNs(st);
    status.regular = S_ISREG(st.st_mode);
    return status;
}

bool IsHiddenName(const char* name) { return name[0] == '.'; }

// Opening is the only sure test that a file can be read; the descriptor's own status then
// tells what was opened, even if the name was replaced after the listing.
void OpenListedFile(int dirFd, ListedEntry& entry) {
    int fd = openat(dirFd, entry.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        entry.openError = errno;
        if (entry.openError == ELOOP) entry.kind = EntryKind::Other;
        return;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        entry.openError = errno;
    } else if (!S_ISREG(st.st_mode)) {
        entry.kind = EntryKind::Other;
    } else {
        entry.status = FromStat(st);
    }
    close(fd);
}

// Fills in the kind from the listing when it knows, and from the entry's own status (never a
// link's target) when it does not. Directories get their identity for the loop check.
void ClassifyEntry(int dirFd, unsigned char type, ListedEntry& entry) {
    if (type == DT_REG) {
        entry.kind = EntryKind::RegularFile;
    } else if (type == DT_DIR || type == DT_UNKNOWN) {
        struct stat st;
        if (fstatat(dirFd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
        if (S_ISDIR(st.st_mode)) {
            entry.kind = EntryKind::Directory;
            entry.status = FromStat(st);
        } else if (S_ISREG(st.st_mode)) {
            entry.kind = EntryKind::RegularFile;
        }
    }
    if (entry.kind == EntryKind::RegularFile) OpenListedFile(dirFd, entry);
}

}  // namespace

void SetUpPlatform() {
    // Groups of files are read side by side, several groups at once: allow as many open files
    // as the system lets this user have, rather than the often small default.
    struct rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    wxConvFileName = &fileNameConv;
    delete wxLog::SetActiveTarget(new wxLogStderr(nullptr, fileNameConv));
    wxLog::DisableTimestamp();
}

std::string JoinPath(const std::string& dir, const std::string& name) {
    std::string path;
    path.reserve(dir.size() + 1 + name.size());
    path += dir;
    path += PATH_SEPARATOR;
    path += name;
    return path;
}

wxString PathForLog(const std::string& path) { return wxString(path.c_str(), fileNameConv); }

std::string PathFromWx(const wxString& path) {
    const wxScopedCharBuffer bytes = path.mb_str(fileNameConv);
    return std::string(bytes.data(), bytes.length());
}

int ListDirectory(const std::string& dir, std::vector<ListedEntry>& entries, FileStatus& dirStatus) {
    DIR* listing = opendir(dir.c_str());
    if (listing == nullptr) return errno;
    const int dirFd = dirfd(listing);
    struct stat st;
    if (fstat(dirFd, &st) == 0) dirStatus = FromStat(st);
    // An error after the listing has begun ends it, like the end of the directory.
    while (const dirent* found = readdir(listing)) {
        if (IsHiddenName(found->d_name)) continue;  // also "." and ".."
        ListedEntry entry;
        entry.name = found->d_name;
        ClassifyEntry(dirFd, found->d_type, entry);
        entries.push_back(std::move(entry));
    }
    closedir(listing);
    return 0;
}

int StatPath(const std::string& path, FileStatus& status) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return errno;
    status = FromStat(st);
    return 0;
}

int OpenForReading(const std::string& path, FileStatus& status, int& error) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    error = StatOpenFile(fd, status);
    if (error == 0 && !status.regular) error = FILE_CHANGED_ERROR;
    if (error != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

long ReadAt(int fd, unsigned char* buffer, size_t length, uint64_t offset) {
    for (;;) {
        ssize_t n = pread(fd, buffer, length, static_cast<off_t>(offset));
        if (n >= 0 || errno != EINTR) return static_cast<long>(n);
    }
}

void AdviseSequential(int fd) { posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL); }

int StatOpenFile(int fd, FileStatus& status) {
    struct stat st;
    if (fstat(fd, &st) != 0) return errno;
    status = FromStat(st);
    return 0;
}

void CloseFile(int fd) { close(fd); }

int RemoveFile(const std::string& path) {
    return unlink(path.c_str()) == 0 ? 0 : errno;
}

int RenameWithoutReplacing(const std::string& from, const std::string& to) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL) return errno;
    // A file system without the flag: check, then rename.
    struct stat st;
    if (lstat(to.c_str(), &st) == 0) return EEXIST;
    return rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

std::string DirectoryOf(const std::string& path) {
    const size_t slash = path.rfind(PATH_SEPARATOR);
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

bool StandardErrorIsTerminal() { return isatty(STDERR_FILENO) == 1; }

unsigned ProcessorCount() {
    cpu_set_t cpus;
    if (sched_getaffinity(0, sizeof(cpus), &cpus) == 0) {
        int count = CPU_COUNT(&cpus);
        if (count > 0) return static_cast<unsigned>(count);
    }
    unsigned count = std::thread::hardware_concurrency();
    return count == 0 ? 1 : count;
}
