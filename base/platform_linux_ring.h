// Part of the Linux platform unit: opening and closing many files with one system call, through
// an io_uring of the calling thread's own, where the system gives one.
#ifndef SORVANE_BASE_PLATFORM_LINUX_RING_H_
#define SORVANE_BASE_PLATFORM_LINUX_RING_H_

#include <cstddef>

// The most files one call below takes.
constexpr size_t RING_BATCH = 64;

// What a result holds for a file the ring could not be asked about; the caller does it itself.
constexpr int RING_NOT_TRIED = -1000000;

// REQUIRES: count <= RING_BATCH.
// Opens `names[i]` relative to `dirFd` with `flags`, all at once: `results[i]` becomes the
// descriptor, minus the errno of the failed open, or RING_NOT_TRIED. False, with every result
// RING_NOT_TRIED, when this thread has no ring: the system refused one (disabled, filtered,
// too old to open files through it) or the process may not hold enough files open for
// batches, and from then on it is not asked again on this thread.
bool RingOpenAt(int dirFd, const char* const* names, size_t count, int flags, int* results);

// REQUIRES: count <= RING_BATCH.
// Closes `fds`, all at once where the ring allows, one by one where it does not.
void RingClose(const int* fds, size_t count);

#endif  // SORVANE_BASE_PLATFORM_LINUX_RING_H_
