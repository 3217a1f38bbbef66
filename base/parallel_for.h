// Running independent pieces of work side by side, within the threads and the open files
// that the process is given. The walk and the comparison both use it.
#ifndef SORVANE_BASE_PARALLEL_FOR_H_
#define SORVANE_BASE_PARALLEL_FOR_H_

#include <cstddef>
#include <functional>

// How many threads read files at once: enough to keep the disk's queue full while each waits,
// whatever the number of processors.
unsigned IoThreadCount();

// How many threads list directories ahead of the walk: listing allocates for every entry, so
// more threads than processors only wait on one another.
unsigned ListingThreadCount();

// How many threads may each hold `perThread` files open at once, within the descriptors still
// free (a few are kept back); at most `wanted`, at least 1.
unsigned ThreadsForOpenFiles(unsigned wanted, size_t perThread);

// How many files each of `threads` threads may hold open at once, within the descriptors still
// free; at least 1.
size_t OpenFilesPerThread(unsigned threads);

// Calls work(i) for every i from 0 to count-1, at most `threads` calls at a time, handing out
// i in increasing order; returns when all calls have returned. The calls must touch disjoint
// data. When the system gives fewer threads than asked for, or none, the calling thread does
// the rest.
void ParallelFor(size_t count, unsigned threads, const std::function<void(size_t)>& work);

#endif  // SORVANE_BASE_PARALLEL_FOR_H_
