// How a function of sorvane says that it failed: one rule for the whole program, the platform
// seam (base/platform.h) and everything above it, and the codes of its own.
//
// A function that can fail returns an int: 0 on success, otherwise the code of what failed,
// which is an errno value, a Windows error code that no errno value stands for (kept whole, as
// WINDOWS_ERROR_BASE + the code), or one of the program's own codes below. What it produces
// comes back through out-parameters, which are left meaningless on failure. A function that
// cannot fail returns its result; so does one whose every ending is an outcome rather than a
// failure (an answer of n, the end of input, a duplicate left in place).
//
// A failure is said once, where it is dealt with, and then goes no further up: on standard
// error, with LogSystemError for a system's code (its number and the system's own text) and in
// words of its own for the program's codes, or kept to be said later in a field that holds the
// code itself (FileRecord::readError, ListedEntry::error). Every such function is
// [[nodiscard]]: a call that drops the code on purpose says why, with static_cast<void>.
//
// The code throws only where no run could go on: memory runs out (std::bad_alloc, which ends
// the run with its own line and status: base/out_of_memory.h), or a bound of the records that
// no real system reaches is passed (std::length_error, std::invalid_argument), which nothing
// catches. Whatever a system, a tree or a person can cause is a failure code.
//
// A broken contract (a REQUIRES: what a caller must make true) is a fault in the program, not
// a failure. REQUIRES(condition) states one; where the build checks contracts (every build but
// Release and MinSizeRel: the tests' among them, which define NDEBUG and so drop assert), it
// ends the process at once, naming the condition and where it stands.
#ifndef SORVANE_BASE_FAILURE_H_
#define SORVANE_BASE_FAILURE_H_

#include <cstdio>
#include <cstdlib>

#ifdef SORVANE_CHECK_CONTRACTS
[[noreturn]] inline void BrokenContract(const char* condition, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: broken contract: REQUIRES(%s)\n", file, line, condition);
    std::abort();
}
#define REQUIRES(condition) ((condition) ? static_cast<void>(0) : BrokenContract(#condition, __FILE__, __LINE__))
#else
// Still compiled, never run: a contract that no longer compiles is noticed in every build.
#define REQUIRES(condition) static_cast<void>(false && static_cast<bool>(condition))
#endif

// The program's own codes are negative: distinct from every errno value, which is positive,
// and from one another.

// A file's status no longer matches what was recorded of it, or it is not a regular file any
// more.
constexpr int FILE_CHANGED_ERROR = -1;

// Another program has a file open in a way that its removal would cut short (for writing; on
// Windows also without letting others remove it), or began to open it for writing while it
// was being removed.
constexpr int FILE_IN_USE_ERROR = -2;

// A file whose size read 0 held bytes when it was read, as files of pseudo and some user-space
// file systems do.
constexpr int SIZE_UNTOLD_ERROR = -3;

// A file opened again through the handle that located it turned out to be another file: the
// way there (on Linux /proc, which a container or a chroot may hold a copy of its own of) led
// somewhere else.
constexpr int FILE_REPLACED_ERROR = -4;

// A file ended before the size that its status gives, and its status gives that size still:
// it holds fewer bytes than it says, as the files of pseudo file systems (sysfs) do. One that
// shrank while it was read is FILE_CHANGED_ERROR.
constexpr int SIZE_OVERSTATED_ERROR = -5;

// A Windows error code (GetLastError) that no errno value stands for is kept as this plus the
// code, so that the line that names it gives Windows' own number and text. Above every errno
// value of both systems; the codes Windows has (all below 16,000) keep within 16 bits, as
// FileRecord::readError holds them. A code beyond that range is kept as EIO.
constexpr int WINDOWS_ERROR_BASE = 0x4000;
constexpr int MAX_KEPT_WINDOWS_ERROR = 0x3FFF;

inline bool IsWindowsError(int code) {
    return code >= WINDOWS_ERROR_BASE && code <= WINDOWS_ERROR_BASE + MAX_KEPT_WINDOWS_ERROR;
}

#endif  // SORVANE_BASE_FAILURE_H_
