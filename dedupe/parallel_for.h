// Running independent file reads side by side.
#ifndef SORVANE_DEDUPE_PARALLEL_FOR_H_
#define SORVANE_DEDUPE_PARALLEL_FOR_H_

#include <cstddef>
#include <functional>

// How many files are read at once: enough to keep the processors and the disk busy while
// each read waits, and no more than the processors this process may run on.
unsigned ReadThreadCount();

// Calls work(i) for every i from 0 to count-1, at most `threads` calls at a time, handing out
// i in increasing order; returns when all calls have returned. The calls must touch disjoint
// data.
void ParallelFor(size_t count, unsigned threads, const std::function<void(size_t)>& work);

#endif  // SORVANE_DEDUPE_PARALLEL_FOR_H_
