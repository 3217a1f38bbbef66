// Linked, with ring_refused.cpp, into a sorvane for the tests only: the system refuses every
// call that only Linux has, each as a POSIX system without it, an older kernel or a sandbox
// does, all at once. What is left is the POSIX part alone: open by path, no lease, rename by
// link, no look at the page cache, one table of descriptors, no file system kinds.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/uio.h>
#include <sys/vfs.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

extern "C" {
int __real_open64(const char* path, int flags, ...);
int __real_openat64(int dirFd, const char* path, int flags, ...);
DIR* __real_opendir(const char* path);
int __real_fcntl64(int fd, int command, ...);
long __real_syscall(long number, ...);
}

namespace {

// cachestat(2)'s number, the only call the program makes through syscall(2) by number.
constexpr long CACHESTAT_CALL = 451;

// Where a process's descriptors are reached as files, its own or another's (/proc/1234/fd);
// the rest of /proc is walked like any tree.
bool InProcDescriptors(const char* path) {
    if (std::strncmp(path, "/proc/thread-self/", 18) == 0 || std::strncmp(path, "/proc/self/fd", 13) == 0) return true;
    if (std::strncmp(path, "/proc/", 6) != 0) return false;
    const char* digits = path + 6;
    const char* end = digits;
    while (*end >= '0' && *end <= '9') ++end;
    return end != digits && std::strncmp(end, "/fd", 3) == 0;
}

template <typename Result>
Result Refused(int error, Result result) {
    errno = error;
    return result;
}

mode_t ModeOf(int flags, va_list args) {
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, unsigned)) : 0;
}

}  // namespace

extern "C" {

// A kernel that knows no O_PATH, and no /proc to reach a handle through.
int __wrap_open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = ModeOf(flags, args);
    va_end(args);
    if ((flags & O_PATH) != 0) return Refused(EINVAL, -1);
    if (InProcDescriptors(path)) return Refused(ENOENT, -1);
    return __real_open64(path, flags, mode);
}

int __wrap_openat64(int dirFd, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = ModeOf(flags, args);
    va_end(args);
    if ((flags & O_PATH) != 0) return Refused(EINVAL, -1);
    if (InProcDescriptors(path)) return Refused(ENOENT, -1);
    return __real_openat64(dirFd, path, flags, mode);
}

DIR* __wrap_opendir(const char* path) {
    if (InProcDescriptors(path)) return Refused(ENOENT, static_cast<DIR*>(nullptr));
    return __real_opendir(path);
}

// No leases: what file systems without them answer.
int __wrap_fcntl64(int fd, int command, ...) {
    va_list args;
    va_start(args, command);
    void* argument = va_arg(args, void*);
    va_end(args);
    if (command == F_SETLEASE || command == F_GETLEASE) return Refused(EINVAL, -1);
    return __real_fcntl64(fd, command, argument);
}

// No cachestat, as before Linux 6.5.
long __wrap_syscall(long number, ...) {
    va_list args;
    va_start(args, number);
    long a[6];
    for (long& each : a) each = va_arg(args, long);
    va_end(args);
    if (number == CACHESTAT_CALL) return Refused(ENOSYS, -1L);
    return __real_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

// No reads that refuse to wait: what the C library answers without preadv2's flags.
ssize_t __wrap_preadv64v2(int, const struct iovec*, int, off64_t, int) { return Refused(EOPNOTSUPP, ssize_t{-1}); }

// No renameat2, as before Linux 3.15.
int __wrap_renameat2(int, const char*, int, const char*, unsigned) { return Refused(ENOSYS, -1); }

// No close_range, as before Linux 5.9: neither a table of a thread's own nor many closes in one.
int __wrap_close_range(unsigned, unsigned, int) { return Refused(ENOSYS, -1); }

// No processor mask to ask.
int __wrap_sched_getaffinity(pid_t, size_t, cpu_set_t*) { return Refused(ENOSYS, -1); }

// No file system types to tell a view by.
int __wrap_fstatfs64(int, struct statfs64*) { return Refused(ENOSYS, -1); }

// glibc's own heap tuning, which another C library does not have.
int __wrap_mallopt(int, int) { return 0; }
}
