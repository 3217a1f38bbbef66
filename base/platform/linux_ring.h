// Part of the platform's Linux part: opening, reading and closing many files with one system call,
// through an io_uring of the calling thread's own, where the system gives one.
#ifndef SORVANE_BASE_PLATFORM_LINUX_RING_H_
#define SORVANE_BASE_PLATFORM_LINUX_RING_H_

#include <cstddef>

#include "base/platform/posix.h"

// The most files one call below takes: a listing's batch.
constexpr size_t RING_BATCH = LISTED_FILES_TOGETHER;

// What a result holds for a file the ring could not be asked about; the caller does it itself.
constexpr int RING_NOT_TRIED = -1000000;

// REQUIRES: count <= RING_BATCH.
// Opens `names[i]` relative to `dirFd` with `flags`, all at once: `results[i]` becomes the
// descriptor, minus the errno of the failed open, or RING_NOT_TRIED. False, with every result
// RING_NOT_TRIED, when this thread has no ring: the system refused one (disabled, filtered,
// too old to open and read files through it) or the process may not hold enough files open for
// batches, and from then on it is not asked again on this thread.
bool RingOpenAt(int dirFd, const char* const* names, size_t count, int flags, int* results);

// REQUIRES: count <= RING_BATCH; each buffers[i] holds lengths[i] bytes.
// Reads up to `lengths[i]` bytes at the start of each `fds[i]` into `buffers[i]`, only what
// the system holds in memory already unless `waitFor` (when not null) has waitFor[i] set,
// then closes it; all at once where the ring allows.
// `counts[i]` becomes the number of bytes read, minus the errno of the failed read (EAGAIN for
// bytes not in memory), or RING_NOT_TRIED, as it stays for a length of 0. Files the ring
// did not close are closed one by one.
void RingReadIfInMemoryAndClose(const int* fds, unsigned char* const* buffers, const size_t* lengths,
                                const bool* waitFor, size_t count, int* counts);

// As RingReadIfInMemoryAndClose, but every descriptor stays open.
void RingReadIfInMemory(const int* fds, unsigned char* const* buffers, const size_t* lengths, const bool* waitFor,
                        size_t count, int* counts);

#endif  // SORVANE_BASE_PLATFORM_LINUX_RING_H_
