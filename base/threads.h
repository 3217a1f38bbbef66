// Every thread of the program starts and ends here, and every count of threads is chosen
// here: the walk's listing workers, the readers of the hashing pass and of the comparison, the
// sorting of size runs. Each count stays within the processors and the open files that the
// process is given, and nothing here assumes more than one processor.
//
// The rule for nesting: work handed to ParallelFor may call ParallelFor again, and only with
// NestedThreadCount threads. The inner threads are new ones, so the threads at once are the
// outer count times the inner one; the outer count divided the free descriptors among its
// threads (OpenFilesPerThread), so inner threads that open files must stay within the share
// that their outer thread holds.
#ifndef SORVANE_BASE_THREADS_H_
#define SORVANE_BASE_THREADS_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "base/platform/platform.h"

// How many threads read files at once: enough to keep the disk's queue full while each waits,
// whatever the number of processors.
unsigned IoThreadCount();

// How many threads list directories ahead of the walk: listing allocates for every entry, so
// more threads than processors only wait on one another.
unsigned ListingThreadCount();

// How many threads may list directories ahead of the walk while the listings wait on the file
// system rather than on the processors (a cold disk, a network share): as many as keep a
// disk's queue full, whatever the processors. The walk goes beyond ListingThreadCount only
// while it sees its listings wait.
unsigned WaitingListingThreadCount();

// How many threads do work that only computes (sorting, grouping): one per processor.
unsigned ComputeThreadCount();

// How many threads remove duplicates side by side, each in directories of its own: a removal
// mostly waits for the disk (the discard of a removed file's blocks, the file system's journal),
// so many more threads than processors keep it busy.
unsigned RemovalThreadCount();

// How many threads may each hold `perThread` files open at once, within the descriptors still
// free (a few are kept back); at most `wanted`, at least 1.
unsigned ThreadsForOpenFiles(unsigned wanted, size_t perThread);

// How many files each of `threads` threads may hold open at once, within the descriptors still
// free; at least 1.
size_t OpenFilesPerThread(unsigned threads);

// How many threads a piece of work running inside ParallelFor may start for itself, each
// holding one file open, when its own share is `openAtOnce` open files: a few, as the outer
// threads keep the disk busy already, and never more than that share. At least 1.
unsigned NestedThreadCount(size_t openAtOnce);

// Calls work(i) for every i from 0 to count-1, at most `threads` calls at a time, handing out
// i in increasing order; returns when all calls have returned. The calls must touch disjoint
// data. When the system gives fewer threads than asked for, or none, the calling thread does
// the rest. When memory runs out in a call, on any thread, no call begins after it, and once
// the others have returned, std::bad_alloc is thrown on the calling thread.
void ParallelFor(size_t count, unsigned threads, const std::function<void(size_t)>& work);

// Threads that StartThreads started, with the work they all run, until JoinThreads.
struct StartedThreads {
    std::unique_ptr<std::function<void()>> work;
    std::vector<ThreadHandle> handles;
    size_t size() const { return handles.size(); }
    bool empty() const { return handles.empty(); }
};

// Starts up to `count` threads, each running `work`, as many as the system gives (maybe none);
// for workers that wait for work beside the calling thread until told to stop. Each has a
// stack of its own size, the same on every system. When memory runs out in `work`, its thread
// ends there, and MemoryRanOut (base/out_of_memory.h) tells the others.
StartedThreads StartThreads(unsigned count, const std::function<void()>& work);

// Waits for every thread of `threads` to return, and empties it.
// REQUIRES: what tells the threads to stop has been set, or their work ends by itself.
void JoinThreads(StartedThreads& threads);

#endif  // SORVANE_BASE_THREADS_H_
