// The platform unit on Linux: POSIX calls, plus the few that only Linux has (renameat2,
// sched_getaffinity, fstatfs's file system types, /proc).
#include "base/platform.h"
#include "base/platform_common.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/vfs.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <wx/log.h>
#include <wx/strconv.h>

#include "base/platform_linux_ring.h"

namespace {

// File names are bytes, not text. Invalid UTF-8 bytes decode to private-use characters that
// encode back to the same bytes, so a Latin-1 name never turns into its UTF-8 look-alike.
// Made before main and never changed: any thread may convert with it.
wxMBConvUTF8 fileNameConv(wxMBConvUTF8::MAP_INVALID_UTF8_TO_PUA);

constexpr int OPEN_FILE_FLAGS = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

int64_t Nanoseconds(const struct timespec& time) {
    return static_cast<int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

FileStatus FromStat(const struct stat& st) {
    FileStatus status;
    status.device = st.st_dev;
    status.inode = st.st_ino;
    status.size = static_cast<uint64_t>(st.st_size);
    status.modifiedNs = Nanoseconds(st.st_mtim);
    status.changedNs = Nanoseconds(st.st_ctim);
    status.links = st.st_nlink;
    status.regular = S_ISREG(st.st_mode);
    status.directory = S_ISDIR(st.st_mode);
    return status;
}

bool IsHiddenName(const char* name) { return name[0] == '.'; }

void OpenListedFile(int dirFd, ListedEntry& entry, WithFirstBytes withFirstBytes) {
    int fd = -1;
    const int error = OpenAt(dirFd, entry.name, entry.status, fd);
    // Opening without following links fails on a link put there since the listing.
    TakeListedFile(error == ELOOP ? FILE_CHANGED_ERROR : error, fd, entry, withFirstBytes);
}

int CheckOpenedFile(int opened, FileStatus& status, int& fd);
int MayReadWithoutWaiting(int fd, size_t length, uint64_t offset);
void NoteReadWithoutWaiting(bool whole);

// The regular files of one listing, opened, read and closed a batch at a time through the
// ring; everything between the open and the close is as in OpenListedFile.
struct PendingFiles {
    size_t indices[RING_BATCH];
    size_t count = 0;
};

// Room for the first bytes of a whole batch, a thread's own, made on its first batch: only
// threads that list need it.
//
// A read copies from the system's pages, which start at a page's start. A buffer that starts
// a little past one (as a large block from malloc does, 16 bytes) makes each load of the copy
// wait for the store just before it that lies at the same place within its page (4 KiB
// aliasing): the copy took four times as long. Half a page off, loads never meet a recent store.
constexpr size_t PAGE_SIZE_AT_LEAST = 4096;
unsigned char* const* BatchBuffers() {
    thread_local std::unique_ptr<unsigned char[]> room;
    thread_local unsigned char* buffers[RING_BATCH];
    if (!room) {
        room.reset(new unsigned char[RING_BATCH * FIRST_BYTES_READ + 2 * PAGE_SIZE_AT_LEAST]);
        const uintptr_t start = reinterpret_cast<uintptr_t>(room.get());
        unsigned char* first =
            room.get() + (PAGE_SIZE_AT_LEAST - start % PAGE_SIZE_AT_LEAST) + PAGE_SIZE_AT_LEAST / 2;
        for (size_t i = 0; i < RING_BATCH; ++i) buffers[i] = first + i * FIRST_BYTES_READ;
    }
    return buffers;
}

// The opened files of a batch, whose first bytes are read and which are closed all at once.
struct OpenedFiles {
    int fds[RING_BATCH];
    size_t lengths[RING_BATCH];  // of the first bytes to read, or 0
    ListedEntry* entries[RING_BATCH];
    size_t count = 0;
};

// True when the `count` descriptors `fds` are every number from the lowest of them to the
// highest: no other file can then hold a number in between.
bool NumberedInARow(const int* fds, size_t count) {
    if (count == 0) return false;
    const auto [lowest, highest] = std::minmax_element(fds, fds + count);
    return static_cast<size_t>(*highest - *lowest) + 1 == count;
}

// REQUIRES: NumberedInARow(fds, count).
void CloseNumberedInARow(const int* fds, size_t count) {
    const auto [lowest, highest] = std::minmax_element(fds, fds + count);
    if (close_range(static_cast<unsigned>(*lowest), static_cast<unsigned>(*highest), 0) == 0) return;
    for (size_t i = 0; i < count; ++i) close(fds[i]);  // a kernel before close_range
}

// As HandFirstBytesIfInMemory, for a whole batch: a file whose first bytes are not known to be
// in memory is not read at all, as ReadIfInMemory would not read it.
//
// A batch opened at once mostly holds every number in a row, and one call closes them all
// then: closes queued in the ring behind each read took more of the walk than that call, for
// each close waited on its read as a request of its own.
void ReadFirstBytesAndClose(OpenedFiles& opened, WithFirstBytes withFirstBytes) {
    unsigned char* const* buffers = BatchBuffers();
    int counts[RING_BATCH];
    if (NumberedInARow(opened.fds, opened.count)) {
        RingReadIfInMemory(opened.fds, buffers, opened.lengths, opened.count, counts);
        CloseNumberedInARow(opened.fds, opened.count);
    } else {
        RingReadIfInMemoryAndClose(opened.fds, buffers, opened.lengths, opened.count, counts);
    }
    for (size_t i = 0; i < opened.count; ++i) {
        if (opened.lengths[i] == 0) continue;
        const bool whole = counts[i] == static_cast<int>(opened.lengths[i]);
        NoteReadWithoutWaiting(whole);
        if (whole) withFirstBytes(*opened.entries[i], buffers[i], opened.lengths[i]);
    }
}

size_t LengthToRead(int fd, const ListedEntry& entry, WithFirstBytes withFirstBytes) {
    if (withFirstBytes == nullptr) return 0;
    const size_t length = FirstBytesLength(entry.status);
    return length > 0 && MayReadWithoutWaiting(fd, length, 0) == 0 ? length : 0;
}

// A file the ring could not open for want of descriptors is opened again alone, once the
// batch's are closed, as it would have been without the ring.
bool OpenAgainAlone(int ringResult) {
    return ringResult == RING_NOT_TRIED || ringResult == -EMFILE || ringResult == -ENFILE;
}

void OpenPendingFiles(int dirFd, std::vector<ListedEntry>& entries, PendingFiles& pending,
                      WithFirstBytes withFirstBytes) {
    const char* names[RING_BATCH];
    int opened[RING_BATCH];
    for (size_t i = 0; i < pending.count; ++i) names[i] = entries[pending.indices[i]].name.c_str();
    if (!RingOpenAt(dirFd, names, pending.count, OPEN_FILE_FLAGS, opened)) {
        for (size_t i = 0; i < pending.count; ++i) OpenListedFile(dirFd, entries[pending.indices[i]], withFirstBytes);
        pending.count = 0;
        return;
    }
    OpenedFiles batch;
    for (size_t i = 0; i < pending.count; ++i) {
        if (OpenAgainAlone(opened[i])) continue;
        ListedEntry& entry = entries[pending.indices[i]];
        int fd = -1;
        int error = opened[i] < 0 ? -opened[i] : CheckOpenedFile(opened[i], entry.status, fd);
        if (error == ELOOP) error = FILE_CHANGED_ERROR;
        if (error != 0) {
            TakeListedFile(error, fd, entry, withFirstBytes);
            continue;
        }
        // As TakeListedFile, but the read and the close wait for the batch's.
        entry.error = 0;
        batch.fds[batch.count] = fd;
        batch.lengths[batch.count] = LengthToRead(fd, entry, withFirstBytes);
        batch.entries[batch.count] = &entry;
        ++batch.count;
    }
    ReadFirstBytesAndClose(batch, withFirstBytes);
    for (size_t i = 0; i < pending.count; ++i) {
        if (OpenAgainAlone(opened[i])) OpenListedFile(dirFd, entries[pending.indices[i]], withFirstBytes);
    }
    pending.count = 0;
}

// Fills in the kind from the listing when it knows, and from the entry's own status (never a
// link's target) when it does not. Directories get their identity for the loop check; a
// regular file is opened later, with others of its directory.
void ClassifyEntry(int dirFd, unsigned char type, ListedEntry& entry) {
    if (type == DT_REG) {
        entry.kind = EntryKind::RegularFile;
    } else if (type == DT_DIR || type == DT_UNKNOWN) {
        struct stat st;
        if (fstatat(dirFd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            entry.kind = EntryKind::Unexaminable;
            entry.error = errno;
            return;
        }
        if (S_ISDIR(st.st_mode)) {
            entry.kind = EntryKind::Directory;
            entry.status = FromStat(st);
        } else if (S_ISREG(st.st_mode)) {
            entry.kind = EntryKind::RegularFile;
        }
    }
}

void RaiseOpenFileLimit() {
    struct rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
}

// The kernel grows the descriptor table by doubling, each time while every thread that opens
// files waits for it; growing it once at the start, to what the readers can use, saves that.
void GrowDescriptorTable() {
    constexpr int READERS_USE = 1024;
    struct rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur <= static_cast<rlim_t>(READERS_USE)) return;
    const int high = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, READERS_USE - 1);
    if (high >= 0) close(high);
}

constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void OnStopSignal(int number) {
    if (KeptStopWhileDeferred(number)) return;
    if (ErasingLineOnStop()) {
        [[maybe_unused]] ssize_t ignored = write(STDERR_FILENO, ERASE_LINE, sizeof ERASE_LINE - 1);
    }
    ::signal(number, SIG_DFL);
    raise(number);
}

// A signal that was ignored when the program started (nohup, a background job) stays ignored.
void CatchStopSignals() {
    for (int number : STOP_SIGNALS) {
        struct sigaction previous;
        if (sigaction(number, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) continue;
        struct sigaction action {};
        action.sa_handler = OnStopSignal;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        sigaction(number, &action, nullptr);
    }
}

// The calling thread's own table, which is the one the limit counts against; /proc/self/fd
// would list the first thread's.
int OpenedCountFromProc() {
    DIR* fds = opendir("/proc/thread-self/fd");
    if (fds == nullptr) fds = opendir("/proc/self/fd");  // Linux before 3.17: one table anyway
    if (fds == nullptr) return -1;
    int count = 0;
    while (const dirent* entry = readdir(fds)) {
        if (!IsHiddenName(entry->d_name)) ++count;
    }
    closedir(fds);
    return count - 1;  // the listing's own descriptor
}

}  // namespace

void SetUpPlatform() {
    FillClosedStandardStreams();
    // Groups of files are read side by side, several groups at once: allow as many open files
    // as the system lets this user have, rather than the often small default.
    RaiseOpenFileLimit();
    GrowDescriptorTable();
    // Each of the many reading threads would otherwise get a heap of its own, a few hundred
    // kilobytes that stay; they allocate little, and four heaps serve them as fast.
    mallopt(M_ARENA_MAX, 4);
    // The size-ordered lists of a large tree are tens of megabytes each. glibc raises its
    // threshold for mapping large blocks to the size of each one freed, so the next such list
    // came from the heap and stayed there after it was freed; a fixed threshold gives each
    // back when it is done with.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    CatchStopSignals();
    wxConvFileName = &fileNameConv;
    SendLogToStandardError(fileNameConv);
}

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) arguments.push_back(argv[i] == nullptr ? "" : argv[i]);
    return arguments;
}

bool IsRootPath(const std::string& path) { return path == "/"; }

bool StandardStreamClosed(int fd) { return fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

int OpenNullDevice(bool forWriting) { return open("/dev/null", forWriting ? O_WRONLY : O_RDONLY); }

int MoveDescriptor(int from, int to) {
    const int error = dup2(from, to) < 0 ? errno : 0;
    close(from);
    return error;
}

wxString ErrorText(int error) { return wxString(std::strerror(error), fileNameConv); }

wxString PathForLog(const std::string& path) { return wxString(path.c_str(), fileNameConv); }

std::string PathFromWx(const wxString& path) {
    const wxScopedCharBuffer bytes = path.mb_str(fileNameConv);
    return std::string(bytes.data(), bytes.length());
}

namespace {

// Between the listing that found a directory and the one that lists it, another program may
// have put a link or another directory under its name, or under the name of one of the
// directories above it: the path alone may then lead out of the trees. Only the directory the
// listing saw is opened, and its open descriptor is what everything after works through.
int OpenDirectoryToList(const std::string& dir, const FileStatus* expected, int& fd, FileStatus& status,
                        ListingProblems& problems) {
    const int opened = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC | (expected ? O_NOFOLLOW : 0));
    if (opened < 0) {
        // A link in its place (ELOOP), or something that is not a directory.
        if (expected != nullptr && (errno == ELOOP || errno == ENOTDIR)) return FILE_CHANGED_ERROR;
        return errno;
    }
    problems.statusError = StatOpenFile(opened, status);
    int error = expected == nullptr ? 0 : problems.statusError;
    if (error == 0 && expected != nullptr && (status.device != expected->device || status.inode != expected->inode)) {
        error = FILE_CHANGED_ERROR;
    }
    if (error != 0) {
        close(opened);
        return error;
    }
    fd = opened;
    return 0;
}

// Anyone may make a file of any name in a directory that all can write to: a hidden name of the
// removal's is one of this user's own only if this user owns it. A renamed duplicate keeps its
// owner, so a removal of another user's file, left behind, is not named either.
bool OwnRegularFile(int dirFd, const char* name) {
    struct stat st;
    return fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid();
}

}  // namespace

int ListDirectory(const std::string& dir, const FileStatus* expected, std::vector<ListedEntry>& entries,
                  FileStatus& dirStatus, ListingProblems& problems, WithFirstBytes withFirstBytes) {
    int dirFd = -1;
    const int error = OpenDirectoryToList(dir, expected, dirFd, dirStatus, problems);
    if (error != 0) return error;
    DIR* listing = fdopendir(dirFd);
    if (listing == nullptr) {
        const int listingError = errno;
        close(dirFd);
        return listingError;
    }
    PendingFiles pending;
    for (;;) {
        errno = 0;
        const dirent* found = readdir(listing);
        if (found == nullptr) {
            problems.readError = errno;
            break;
        }
        if (IsHiddenName(found->d_name)) {  // also "." and ".."
            if (IsLeftoverName(found->d_name) && OwnRegularFile(dirFd, found->d_name)) {
                problems.leftovers.push_back(found->d_name);
            }
            continue;
        }
        ListedEntry entry;
        entry.name = found->d_name;
        ClassifyEntry(dirFd, found->d_type, entry);
        entries.push_back(std::move(entry));
        if (entries.back().kind != EntryKind::RegularFile) continue;
        pending.indices[pending.count++] = entries.size() - 1;
        if (pending.count == RING_BATCH) OpenPendingFiles(dirFd, entries, pending, withFirstBytes);
    }
    OpenPendingFiles(dirFd, entries, pending, withFirstBytes);
    closedir(listing);
    return 0;
}

int StatPath(const std::string& path, FileStatus& status) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return errno;
    status = FromStat(st);
    return 0;
}

namespace {

// Takes the status of a freshly opened `opened` (or its errno) into `fd` and `status`.
int CheckOpenedFile(int opened, FileStatus& status, int& fd) {
    if (opened < 0) return errno;
    return KeepIfRegularFile(opened, status, fd);
}

// Each thread's own descriptors as a directory, /proc/thread-self/fd (not /proc/self/fd,
// which is the first thread's table, where the same number may be another file), held from
// the thread's first open by path to its end: reaching a handle through it looks up one name,
// not the five of the whole path. -1 when it cannot be opened (no /proc, no descriptor free).
struct OwnDescriptors {
    int fd = -1;
    bool tried = false;
    ~OwnDescriptors() {
        if (fd >= 0) close(fd);
    }
};
thread_local OwnDescriptors ownDescriptors;

// Opens, for reading, the file that the handle `located` leads to; errno as open leaves it.
int OpenThroughHandle(int located) {
    if (!ownDescriptors.tried) {
        ownDescriptors.tried = true;
        ownDescriptors.fd = open("/proc/thread-self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    char handle[40];
    if (ownDescriptors.fd >= 0) {
        std::snprintf(handle, sizeof handle, "%d", located);
        return openat(ownDescriptors.fd, handle, OPEN_FILE_FLAGS & ~O_NOFOLLOW);
    }
    std::snprintf(handle, sizeof handle, "/proc/thread-self/fd/%d", located);
    return open(handle, OPEN_FILE_FLAGS & ~O_NOFOLLOW);
}

}  // namespace

// Once the walk is over, a path can lead anywhere: another program may have swapped a
// directory on it for a link to /dev, and opening a device there (a watchdog, a tape drive)
// acts on the device. So the path is first only located, without opening what it leads to,
// and only a regular file is opened, through that very handle, so that nothing can be put in
// its place meanwhile.
int OpenForReading(const std::string& path, FileStatus& status, int& fd) {
    const int located = open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (located < 0) return errno;
    struct stat st;
    const int error = fstat(located, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : FILE_CHANGED_ERROR;
    if (error != 0) {
        close(located);
        return error;
    }
    const int opened = OpenThroughHandle(located);
    const int openError = errno;
    close(located);
    if (opened >= 0) {
        // Opened through the handle, it is the very file whose status was just taken.
        status = FromStat(st);
        fd = opened;
        return 0;
    }
    // Without /proc the file is opened by its path again, after the check above, and what
    // that open found is looked at anew.
    if (openError == ENOENT) return CheckOpenedFile(open(path.c_str(), OPEN_FILE_FLAGS), status, fd);
    return openError;
}

int OpenAt(int dirFd, const std::string& name, FileStatus& status, int& fd) {
    return CheckOpenedFile(openat(dirFd, name.c_str(), OPEN_FILE_FLAGS), status, fd);
}

int ReadAt(int fd, unsigned char* buffer, size_t length, uint64_t offset, size_t& count) {
    for (;;) {
        const ssize_t n = pread(fd, buffer, length, static_cast<off_t>(offset));
        if (n >= 0) {
            count = static_cast<size_t>(n);
            return 0;
        }
        if (errno != EINTR) return errno;
    }
}

namespace {

// cachestat(2), Linux 6.5 on; older headers and C libraries know nothing of it.
constexpr long CACHESTAT_CALL = 451;
struct CacheStatRange {
    uint64_t offset;
    uint64_t length;
};
struct CacheStat {
    uint64_t inCache, dirty, writeback, evicted, recentlyEvicted;
};
// Set by any reading thread that finds cachestat missing, and never cleared: atomic.
std::atomic<bool> noCacheStat{false};

// 0 when every page of the range is in memory, EAGAIN when one is not, ENOSYS when the system
// cannot tell (and from then on noCacheStat is set).
int InMemory(int fd, size_t length, uint64_t offset) {
    const CacheStatRange range{offset, length};
    CacheStat stat{};
    if (syscall(CACHESTAT_CALL, fd, &range, &stat, 0) != 0) {
        // Older kernels do not have it, and some sandboxes forbid calls they do not know.
        if (errno != ENOSYS && errno != EPERM) return EAGAIN;
        noCacheStat = true;
        return ENOSYS;
    }
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    return stat.inCache >= (offset % page + length + page - 1) / page ? 0 : EAGAIN;
}

// Once this many reads in a row on one thread found everything in memory, the tree is taken
// to be warm and cachestat, a system call of its own, is left out, until a read finds a page
// missing. A cold tree never gets there; a warm one pays for one read that starts a device
// read each time it turns out cold after all.
constexpr unsigned WARM_AFTER = 64;
thread_local unsigned inMemoryInARow = 0;  // each thread's own

// A read that must not wait is not enough alone: it still starts reading the missing pages
// from the device, and waits for the device all the same while it finds out where they lie.
// Without cachestat there is no read at all, so that a cold tree is never read here. 0 when
// the read may be made, or the error ReadIfInMemory returns instead.
int MayReadWithoutWaiting(int fd, size_t length, uint64_t offset) {
    if (noCacheStat.load(std::memory_order_relaxed)) return ENOSYS;
    if (inMemoryInARow >= WARM_AFTER) return 0;
    const int inMemory = InMemory(fd, length, offset);
    if (inMemory != 0) inMemoryInARow = 0;
    return inMemory;
}

// After a read that must not wait: whether it found `whole` the bytes asked for.
void NoteReadWithoutWaiting(bool whole) { inMemoryInARow = whole ? std::min(inMemoryInARow + 1, WARM_AFTER) : 0; }

}  // namespace

int ReadIfInMemory(int fd, unsigned char* buffer, size_t length, uint64_t offset, size_t& count) {
    const int may = MayReadWithoutWaiting(fd, length, offset);
    if (may != 0) return may;
    struct iovec into {buffer, length};
    for (;;) {
        const ssize_t n = preadv2(fd, &into, 1, static_cast<off_t>(offset), RWF_NOWAIT);
        if (n >= 0) {
            count = static_cast<size_t>(n);
            NoteReadWithoutWaiting(count == length);
            return 0;
        }
        if (errno == EINTR) continue;
        NoteReadWithoutWaiting(false);
        return errno == EOPNOTSUPP ? ENOSYS : errno;
    }
}

int HeldInMemory(int fd, uint64_t offset, uint64_t length, bool& inMemory) {
    if (noCacheStat.load(std::memory_order_relaxed)) return ENOSYS;
    const int error = InMemory(fd, static_cast<size_t>(length), offset);
    if (error == ENOSYS) return ENOSYS;
    inMemory = error == 0;
    return 0;
}

void AdviseSequential(int fd) { posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL); }

int StatOpenFile(int fd, FileStatus& status) {
    struct stat st;
    if (fstat(fd, &st) != 0) return errno;
    status = FromStat(st);
    return 0;
}

void CloseFile(int fd) { close(fd); }

int OpenDirectory(const std::string& path, int& fd, FileStatus& status) {
    const int opened = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (opened < 0) return errno;
    return KeepWithStatus(opened, status, fd);
}

int StatAt(int dirFd, const std::string& name, FileStatus& status) {
    struct stat st;
    if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    status = FromStat(st);
    return 0;
}

int RenameAtWithoutReplacing(int dirFd, const std::string& from, const std::string& to) {
    if (renameat2(dirFd, from.c_str(), dirFd, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL) return errno;
    // A file system without the flag: a link cannot replace anything, and then the old name goes.
    if (linkat(dirFd, from.c_str(), dirFd, to.c_str(), 0) != 0) {
        if (errno != EPERM && errno != ENOTSUP) return errno;
        // Nor with links: check, then rename.
        struct stat st;
        if (fstatat(dirFd, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
        return renameat(dirFd, from.c_str(), dirFd, to.c_str()) == 0 ? 0 : errno;
    }
    if (unlinkat(dirFd, from.c_str(), 0) != 0) {
        const int error = errno;
        unlinkat(dirFd, to.c_str(), 0);
        return error;
    }
    return 0;
}

bool IsOutOfRoom(int error) { return error == ENOSPC || error == EDQUOT; }

namespace {

// A lease that breaks is told by a signal, which by default would end the process; whether it
// broke is asked instead, at the moments that matter.
// Removal threads come here side by side: the first one sets it, the others wait for that.
void IgnoreLeaseBreakSignal() {
    [[maybe_unused]] static const bool ignored = [] {
        struct sigaction action {};
        action.sa_handler = SIG_IGN;
        sigemptyset(&action.sa_mask);
        sigaction(SIGIO, &action, nullptr);
        return true;
    }();
}

// While a read lease is held, an open for writing (or a truncate) by anyone waits for it and
// turns the lease into one that is being broken: then FILE_IN_USE_ERROR; 0 while it holds, or
// the errno when it cannot be asked.
int LeaseState(int fd) {
    const int lease = fcntl(fd, F_GETLEASE);
    if (lease < 0) return errno;
    return lease == F_RDLCK ? 0 : FILE_IN_USE_ERROR;
}

// NFS and SMB clients give a lease only while the server lets them cache the file (a
// delegation, an oplock), and refuse it otherwise as if the file were being written: there a
// refusal tells nothing of writers.
bool LeaseNeedsServersGrant(int fd) {
    std::string kind;
    return ViewFileSystemKind(fd, kind) == 0 && (kind == "nfs" || kind == "cifs" || kind == "smb2");
}

bool SameStatus(const FileStatus& a, const FileStatus& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size && a.modifiedNs == b.modifiedNs &&
           a.changedNs == b.changedNs;
}

}  // namespace

int OpenForRemoval(int dirFd, const std::string& name, RemovalHold& hold) {
    IgnoreLeaseBreakSignal();
    const int fd = openat(dirFd, name.c_str(), OPEN_FILE_FLAGS);
    // A write lease of another program (a file server's) turns a non-blocking open away.
    if (fd < 0) return errno == EWOULDBLOCK ? FILE_IN_USE_ERROR : errno;
    // A read lease is refused while anyone has the file open for writing, a writable shared
    // mapping included, which writes without moving a time. Refusals for other reasons (a
    // file of another user: EACCES; no leases on this file system; a network share's client
    // without the server's grant) say nothing of writers: the status, checked again just
    // before the unlink, is all there is then.
    if (fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
        hold.writersKeptOut = true;
    } else if (errno == EAGAIN && !LeaseNeedsServersGrant(fd)) {
        close(fd);
        return FILE_IN_USE_ERROR;
    }
    // Taken after the lease, so that whatever was written before it shows; the one status
    // also tells that a regular file was opened (anything else takes no lease).
    return KeepIfRegularFile(fd, hold.status, hold.fd);
}

// A read lease keeps writers of the file that stays waiting just as it does those of the
// duplicate.
int OpenToKeep(int dirFd, const std::string& name, RemovalHold& hold) { return OpenForRemoval(dirFd, name, hold); }

int CheckHeld(const RemovalHold& hold) {
    if (hold.writersKeptOut) {
        const int lease = LeaseState(hold.fd);
        if (lease != 0) return lease;
    }
    // A lease on a file system that shows another's files keeps out only the writers that
    // come through it: the status tells of the others, as far as it can.
    FileStatus now;
    const int error = StatOpenFile(hold.fd, now);
    if (error != 0) return error;
    return SameStatus(now, hold.status) ? 0 : FILE_CHANGED_ERROR;
}

int RemoveHeld(int dirFd, const std::string& name, RemovalHold& hold, bool& freed, bool& writerRaced) {
    const int error = CheckHeld(hold);
    if (error != 0) return error;
    if (unlinkat(dirFd, name.c_str(), 0) != 0) return errno;
    // A writer whose open began between the look above and the unlink is past the name, and
    // waits only for the lease; that open cannot be undone, but it can be told.
    writerRaced = hold.writersKeptOut && LeaseState(hold.fd) == FILE_IN_USE_ERROR;
    FileStatus now;
    freed = StatOpenFile(hold.fd, now) == 0 && now.links == 0;
    return 0;
}

void CloseRemovalHold(RemovalHold& hold) {
    if (hold.fd < 0) return;
    // The lease goes with the last descriptor of the open file, which this is.
    close(hold.fd);
    hold.fd = -1;
}

int ViewFileSystemKind(int fd, std::string& kind) {
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0) return errno;
    switch (static_cast<unsigned long>(fs.f_type)) {
        case 0x65735546: kind = "fuse"; break;         // mergerfs, bindfs, sshfs, virtiofs, ...
        case 0x794c7630: kind = "overlay"; break;
        case 0x61756673: kind = "aufs"; break;
        case 0x6a656a62: kind = "shiftfs"; break;
        case 0xf15f: kind = "ecryptfs"; break;
        case 0x6969: kind = "nfs"; break;
        case 0xff534d42: kind = "cifs"; break;
        case 0xfe534d42: kind = "smb2"; break;
        case 0x517b: kind = "smb"; break;
        case 0x01021997: kind = "9p"; break;
        case 0x00c36400: kind = "ceph"; break;
        case 0x47504653: kind = "gpfs"; break;
        case 0x5346414f: kind = "afs"; break;
        default: kind.clear(); break;
    }
    return 0;
}

int64_t WallClockNs() {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return Nanoseconds(now);
}

void EndBySignal(int number) {
    DeferStopSignals(false);
    ::signal(number, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, number);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(number);
    _exit(128 + number);
}

bool StandardInputIsTerminal() { return isatty(STDIN_FILENO) == 1; }

bool StandardOutputIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

bool StandardErrorIsTerminal() { return isatty(STDERR_FILENO) == 1; }

bool TerminalTakesWholeLines() {
    struct termios mode;
    return tcgetattr(STDIN_FILENO, &mode) == 0 && (mode.c_lflag & ICANON) != 0;
}

int ReadStandardInput(char* buffer, size_t length, size_t& count) {
    for (;;) {
        const ssize_t n = read(STDIN_FILENO, buffer, length);
        if (n >= 0) {
            count = static_cast<size_t>(n);
            return 0;
        }
        if (errno != EINTR) return errno;
    }
}

int WaitForStandardInput(int milliseconds, bool& ready) {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    for (;;) {
        const int n = poll(&input, 1, milliseconds);
        if (n >= 0) {
            ready = n > 0;
            return 0;
        }
        if (errno != EINTR) return errno;
    }
}

int DiscardTypedInput(bool& discarded) {
    // A terminal that takes whole lines counts only those it has finished.
    int waiting = 0;
    discarded = ioctl(STDIN_FILENO, FIONREAD, &waiting) == 0 && waiting > 0;
    return tcflush(STDIN_FILENO, TCIFLUSH) == 0 ? 0 : errno;
}

int LookAtOutputPipe(OutputPipe& pipe) {
    struct stat st;
    if (fstat(STDOUT_FILENO, &st) != 0) return errno;
    pipe.isPipe = S_ISFIFO(st.st_mode);
    if (!pipe.isPipe) return 0;
    // The writing end of a pipe nobody reads polls as an error, and asking it how much waits
    // in the pipe counts what its reader has not taken.
    pollfd output{STDOUT_FILENO, POLLOUT, 0};
    if (poll(&output, 1, 0) < 0) return errno;
    pipe.readerGone = (output.revents & POLLERR) != 0;
    int unread = 0;
    if (ioctl(STDOUT_FILENO, FIONREAD, &unread) != 0) return errno;
    pipe.unread = static_cast<uint64_t>(std::max(unread, 0));
    return 0;
}

void FailWritesToAbandonedPipes() { ::signal(SIGPIPE, SIG_IGN); }

unsigned TerminalWidth() {
    struct winsize size;
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

unsigned ProcessorsAllowed() {
    cpu_set_t cpus;
    if (sched_getaffinity(0, sizeof(cpus), &cpus) != 0) return 0;
    return static_cast<unsigned>(CPU_COUNT(&cpus));
}

// close_range's flag makes the copy hold only the descriptors below the range, so that the
// new table never holds another thread's files: an unshare alone would copy every descriptor
// open in the process at that moment, and each copy would keep its file open (its space, were
// it removed meanwhile; a lease taken on it) until this thread ends.
//
// ThreadSanitizer keeps one table of descriptors for the whole process: the same number opened
// by two threads in tables of their own would look to it like one descriptor used by both. In
// its build the threads share the table, so that it can still tell when one thread uses a
// descriptor that another closes.
int UseOwnDescriptorTable() {
#if defined(__SANITIZE_THREAD__)
    return ENOSYS;
#else
    return close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_UNSHARE) == 0 ? 0 : errno;
#endif
}

size_t DescriptorsAvailable() {
    constexpr size_t MOST = size_t{1} << 22;
    struct rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) != 0) return 0;
    const size_t limit = files.rlim_cur == RLIM_INFINITY ? MOST : static_cast<size_t>(files.rlim_cur);
    int open = OpenedCountFromProc();
    if (open < 0) {
        // Without /proc, ask each number below the limit (the limit is small when it matters).
        open = 0;
        for (size_t fd = 0; fd < limit && fd < 65536; ++fd) {
            if (fcntl(static_cast<int>(fd), F_GETFD) != -1) ++open;
        }
    }
    const size_t used = static_cast<size_t>(open);
    return limit > used ? std::min(limit - used, MOST) : 0;
}
