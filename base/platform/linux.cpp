// The platform's Linux part: only what Linux alone has, beneath the POSIX part (posix.h says
// what each function promises, and what the POSIX part does where one returns ENOSYS). Each
// call here has a way out for a kernel, a file system or a sandbox that refuses it.
#include "base/platform/platform.h"
#include "base/platform/posix.h"
#include "base/platform/shared.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/pidfd.h>
#include <sys/resource.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/platform/linux_ring.h"

namespace {

// Under a limit on the address space (ulimit -v), each heap after the first reserves 64 MiB of
// it at once, more than the rest of a run may need, and one that cannot be had leaves its
// thread a mapping of its own for every block it asks for.
bool AddressSpaceLimited() {
    struct rlimit space;
    return getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY;
}

}  // namespace

void TuneSystemLibrary() {
    // Each of the many reading threads would otherwise get a heap of its own, a few hundred
    // kilobytes that stay; they allocate little, and four heaps serve them as fast.
    mallopt(M_ARENA_MAX, AddressSpaceLimited() ? 1 : 4);
    // The size-ordered lists of a large tree are tens of megabytes each. glibc raises its
    // threshold for mapping large blocks to the size of each one freed, so the next such list
    // came from the heap and stayed there after it was freed; a fixed threshold gives each
    // back when it is done with.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
}

// ---- Opening a located file: O_PATH and /proc/thread-self ----

namespace {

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
[[nodiscard]] int OpenThroughHandle(int located) {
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

// Keeps the freshly opened `opened` into `fd` with its own status, if it is the very file
// `located` describes; another one is closed with FILE_REPLACED_ERROR.
int KeepIfLocatedFile(int opened, const FileStatus& located, FileStatus& status, int& fd) {
    FileStatus own;
    int error = StatOpenFile(opened, own);
    if (error == 0 && (own.device != located.device || own.inode != located.inode)) error = FILE_REPLACED_ERROR;
    if (error != 0) {
        close(opened);
        return error;
    }
    status = own;
    fd = opened;
    return 0;
}

}  // namespace

int OpenLocatedRegularFile(const std::string& path, FileStatus& status, int& fd) {
    const int located = open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    // A kernel or a sandbox that does not know the flag.
    if (located < 0) return errno == EINVAL ? ENOSYS : errno;
    struct stat st;
    const int error = fstat(located, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : FILE_CHANGED_ERROR;
    if (error != 0) {
        close(located);
        return error;
    }
    const int opened = OpenThroughHandle(located);
    const int openError = errno;
    close(located);
    // The handle leads to the located file only through the /proc that this process sees, and
    // in a container or a chroot whoever made that may lead it anywhere: only the file located
    // is read, and its status is taken anew from what was opened.
    if (opened >= 0) return KeepIfLocatedFile(opened, FromStat(st), status, fd);
    // Without /proc the file is opened by its path again, after the check above, and what
    // that open finds is looked at anew.
    return openError == ENOENT ? ENOSYS : openError;
}

// ---- A directory's files in batches: io_uring and close_range ----

namespace {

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
    bool waitFor[RING_BATCH];    // read even when not in memory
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
    REQUIRES(NumberedInARow(fds, count));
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
        RingReadIfInMemory(opened.fds, buffers, opened.lengths, opened.waitFor, opened.count, counts);
        CloseNumberedInARow(opened.fds, opened.count);
    } else {
        RingReadIfInMemoryAndClose(opened.fds, buffers, opened.lengths, opened.waitFor, opened.count, counts);
    }
    for (size_t i = 0; i < opened.count; ++i) {
        if (opened.lengths[i] == 0) continue;
        const bool whole = counts[i] == static_cast<int>(opened.lengths[i]);
        // A read that waited for the device says nothing of what the system holds.
        if (!opened.waitFor[i]) NoteReadWithoutWaiting(whole);
        if (whole) withFirstBytes(*opened.entries[i], buffers[i], opened.lengths[i]);
    }
}

size_t LengthToRead(int fd, const ListedEntry& entry, WithFirstBytes withFirstBytes) {
    if (withFirstBytes == nullptr) return 0;
    const size_t length = FirstBytesLength(entry.status);
    return length > 0 && MayReadWithoutWaiting(fd, length, 0) == 0 ? length : 0;
}

// The first bytes of a size twin that are not in memory are read through the ring too, with
// the rest of its batch, once the walk is told sizes to wait for: the hashing pass would read
// them anyway, one thread a file, after the walk.
size_t LengthToWaitFor(const ListedEntry& entry, WithFirstBytes withFirstBytes, SizesSeen* waitForSeenSizes) {
    if (withFirstBytes == nullptr || waitForSeenSizes == nullptr) return 0;
    return SeenBefore(*waitForSeenSizes, entry.status.size) ? FirstBytesLength(entry.status) : 0;
}

// A file the ring could not open for want of descriptors is opened again alone, once the
// batch's are closed, as it would have been without the ring. So is one whose open the ring
// cancelled: an open that cannot be made without waiting on the disk goes to a worker thread
// of the kernel's, which counts against the user's limit of processes, and the kernel cancels
// it when no worker can be started. No open of the system's own ever ends that way.
bool OpenAgainAlone(int ringResult) {
    return ringResult == RING_NOT_TRIED || ringResult == -EMFILE || ringResult == -ENFILE || ringResult == -ECANCELED;
}

}  // namespace

bool TakeListedFilesTogether(int dirFd, std::vector<ListedEntry>& entries, const size_t* indices, size_t count,
                             WithFirstBytes withFirstBytes, SizesSeen* waitForSeenSizes) {
    const char* names[RING_BATCH];
    int opened[RING_BATCH];
    for (size_t i = 0; i < count; ++i) names[i] = entries[indices[i]].name.c_str();
    if (!RingOpenAt(dirFd, names, count, OPEN_FILE_FLAGS, opened)) return false;
    OpenedFiles batch;
    for (size_t i = 0; i < count; ++i) {
        if (OpenAgainAlone(opened[i])) continue;
        ListedEntry& entry = entries[indices[i]];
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
        const size_t waitLength = LengthToWaitFor(entry, withFirstBytes, waitForSeenSizes);
        batch.lengths[batch.count] = LengthToRead(fd, entry, withFirstBytes);
        batch.waitFor[batch.count] = batch.lengths[batch.count] == 0 && waitLength > 0;
        if (batch.waitFor[batch.count]) batch.lengths[batch.count] = waitLength;
        batch.entries[batch.count] = &entry;
        ++batch.count;
    }
    ReadFirstBytesAndClose(batch, withFirstBytes);
    for (size_t i = 0; i < count; ++i) {
        if (OpenAgainAlone(opened[i])) OpenListedFile(dirFd, entries[indices[i]], withFirstBytes);
    }
    return true;
}

// ---- The page cache: cachestat and RWF_NOWAIT ----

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

}  // namespace

int PagesInMemory(int fd, size_t length, uint64_t offset) {
    const CacheStatRange range{offset, length};
    CacheStat stat{};
    if (syscall(CACHESTAT_CALL, fd, &range, &stat, 0) != 0) {
        // Older kernels do not have it, and some sandboxes forbid calls they do not know.
        return errno == ENOSYS || errno == EPERM ? ENOSYS : EAGAIN;
    }
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    return stat.inCache >= (offset % page + length + page - 1) / page ? 0 : EAGAIN;
}

int ReadWithoutWaiting(int fd, unsigned char* buffer, size_t length, uint64_t offset, size_t& count) {
    struct iovec into {buffer, length};
    for (;;) {
        const ssize_t n = preadv2(fd, &into, 1, static_cast<off_t>(offset), RWF_NOWAIT);
        if (n >= 0) {
            count = static_cast<size_t>(n);
            return 0;
        }
        if (errno != EINTR) return errno == EOPNOTSUPP ? ENOSYS : errno;
    }
}

// ---- Renaming without replacing: renameat2 ----

int RenameWithoutReplacingAt(int dirFd, const std::string& from, const std::string& to) {
    if (renameat2(dirFd, from.c_str(), dirFd, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // EINVAL: a file system without the flag; ENOSYS: a kernel without the call.
    return errno == EINVAL ? ENOSYS : errno;
}

// ---- Keeping writers out: leases ----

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

// NFS and SMB clients give a lease only while the server lets them cache the file (a
// delegation, an oplock), and refuse it otherwise as if the file were being written: there a
// refusal tells nothing of writers.
bool LeaseNeedsServersGrant(int fd) {
    std::string kind;
    return ViewFileSystemKind(fd, kind) == 0 && (kind == "nfs" || kind == "cifs" || kind == "smb2");
}

}  // namespace

// A read lease is refused while anyone has the file open for writing, a writable shared
// mapping included, which writes without moving a time. Refusals for other reasons (a file of another user: EACCES; no leases on this file system; a network share's
// client without the server's grant) say nothing of writers.
int KeepWritersOut(int fd) {
    IgnoreLeaseBreakSignal();
    if (fcntl(fd, F_SETLEASE, F_RDLCK) == 0) return 0;
    const int error = errno;
    if (error == EAGAIN) return LeaseNeedsServersGrant(fd) ? ENOSYS : EAGAIN;
    return error;
}

// While a read lease is held, an open for writing (or a truncate) by anyone waits for it and
// turns the lease into one that is being broken.
int WritersStillKeptOut(int fd) {
    const int lease = fcntl(fd, F_GETLEASE);
    if (lease < 0) return errno;
    return lease == F_RDLCK ? 0 : FILE_IN_USE_ERROR;
}

// ---- What only Linux can answer ----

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

unsigned ProcessorsAllowed() {
    cpu_set_t cpus;
    if (sched_getaffinity(0, sizeof(cpus), &cpus) != 0) return 0;
    return static_cast<unsigned>(CPU_COUNT(&cpus));
}

namespace {

// The scheduler's count for the calling thread, held open from its first look to the thread's
// end (one read a look, not an open and a close); /proc/thread-self is the thread that opens
// it. Of its figures only the time spent ready to run is used: the time on a processor lags
// there by up to a tick, which the thread's own clock does not.
struct OwnSchedulerCount {
    int fd = -1;
    bool tried = false;
    ~OwnSchedulerCount() {
        if (fd >= 0) close(fd);
    }
};
thread_local OwnSchedulerCount ownSchedulerCount;

}  // namespace

int ThreadProcessorTimes(int64_t& runningNs, int64_t& readyNs, uint64_t& deviceReads) {
    if (!ownSchedulerCount.tried) {
        ownSchedulerCount.tried = true;
        ownSchedulerCount.fd = open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
    }
    if (ownSchedulerCount.fd < 0) return ENOSYS;
    char text[96];
    const ssize_t n = pread(ownSchedulerCount.fd, text, sizeof text - 1, 0);
    if (n <= 0) return n < 0 ? errno : ENOSYS;
    text[n] = '\0';
    long long running = 0, ready = 0;
    struct timespec used;
    if (std::sscanf(text, "%lld %lld", &running, &ready) != 2 || clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used) != 0) {
        return ENOSYS;
    }
    struct rusage usage;
    if (getrusage(RUSAGE_THREAD, &usage) != 0) return ENOSYS;
    runningNs = static_cast<int64_t>(used.tv_sec) * 1000000000 + used.tv_nsec;
    readyNs = ready;
    deviceReads = static_cast<uint64_t>(usage.ru_inblock);
    return 0;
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

// The calling thread's own table, which is the one the limit counts against; /proc/self/fd
// would list the first thread's.
int OpenDescriptorCount() {
    DIR* fds = opendir("/proc/thread-self/fd");
    if (fds == nullptr) fds = opendir("/proc/self/fd");  // Linux before 3.17: one table anyway
    if (fds == nullptr) return -1;
    int count = 0;
    while (const dirent* entry = readdir(fds)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(fds);
    return count - 1;  // the listing's own descriptor
}

// ---- The readers of the pipe on standard output, through /proc ----

namespace {

std::string LinkTarget(const std::string& path) {
    char target[256];
    const ssize_t length = readlink(path.c_str(), target, sizeof target);
    return length > 0 ? std::string(target, static_cast<size_t>(length)) : std::string();
}

// Whether the open file that /proc shows at `fdinfo` may be read: its "flags:" line holds
// the flags it was opened with, in octal.
bool OpenForReading(const std::string& fdinfo) {
    const int fd = open(fdinfo.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[512];
    const ssize_t length = read(fd, text, sizeof text - 1);
    close(fd);
    if (length <= 0) return false;
    text[length] = '\0';
    const char* flags = std::strstr(text, "flags:");
    if (flags == nullptr) return false;
    return (std::strtoul(flags + 6, nullptr, 8) & O_ACCMODE) != O_WRONLY;
}

bool HoldsForReading(const std::string& process, const std::string& pipe) {
    const std::string fdDir = process + "/fd/";
    DIR* fds = opendir(fdDir.c_str());
    if (fds == nullptr) return false;  // gone, or another user's
    bool holds = false;
    while (const dirent* entry = readdir(fds)) {
        if (entry->d_name[0] == '.' || LinkTarget(fdDir + entry->d_name) != pipe) continue;  // ".", ".."
        if (OpenForReading(process + "/fdinfo/" + entry->d_name)) {
            holds = true;
            break;
        }
    }
    closedir(fds);
    return holds;
}

// Every process but this one that holds `pipe` open for reading, as far as /proc shows them.
int ProcessesReading(const std::string& pipe, std::vector<pid_t>& processes) {
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return errno;
    const pid_t self = getpid();
    while (const dirent* entry = readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0' || pid == self) continue;
        if (HoldsForReading(std::string("/proc/") + entry->d_name, pipe)) processes.push_back(static_cast<pid_t>(pid));
    }
    closedir(proc);
    return 0;
}

// How long a wait for the readers of a pipe goes without looking again: a process found
// holding it may let go of it and live on.
constexpr int LOOK_AGAIN_AFTER_MS = 1000;

}  // namespace

int FindOutputPipeReaders(PipeReaders& readers) {
    readers.found = false;
    readers.pipe = LinkTarget("/proc/self/fd/1");
    if (readers.pipe.empty()) return errno != 0 ? errno : ENOENT;
    std::vector<pid_t> processes;
    const int error = ProcessesReading(readers.pipe, processes);
    readers.found = error == 0 && !processes.empty();
    return error;
}

int WaitForPipeReadersToEnd(const PipeReaders& readers) {
    if (!readers.found) return 0;
    for (;;) {
        std::vector<pid_t> processes;
        const int error = ProcessesReading(readers.pipe, processes);
        if (error != 0) return error;
        if (processes.empty()) return 0;
        // A process handle wakes the wait as soon as its process ends. A pid whose process
        // ended since it was found may already be another's: the next look tells.
        std::vector<pollfd> ends;
        for (pid_t pid : processes) {
            const int fd = pidfd_open(pid, 0);
            if (fd >= 0) ends.push_back({fd, POLLIN, 0});
        }
        if (ends.empty()) {
            // None could be had (Linux before 5.3, or every one ended): look again soon.
            poll(nullptr, 0, 100);
            continue;
        }
        poll(ends.data(), ends.size(), LOOK_AGAIN_AFTER_MS);
        for (const pollfd& end : ends) close(end.fd);
    }
}
