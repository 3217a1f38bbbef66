#include "base/threads.h"

#include <algorithm>
#include <atomic>
#include <new>

#include "base/out_of_memory.h"
#include "base/platform/platform.h"
#include "base/progress.h"

namespace {

// Reads from a cold disk gain from many requests in flight, far more than there are
// processors; a warm cache loses little to them.
constexpr unsigned IO_THREADS = 32;
// A removal waits on the disk far more than it computes: where the file system is mounted to
// discard what it frees and keeps no journal, the close that lets a removed file go waits for
// the discard of its blocks, and a disk that takes many discards at once gets through them
// faster, as a cold disk does with reads.
constexpr unsigned REMOVAL_THREADS = 32;
// Work inside ParallelFor is one of IO_THREADS already reading side by side: a few more
// threads each for a large group are enough.
constexpr size_t MAX_NESTED_THREADS = 8;
// Descriptors kept back for what opens files besides the readers: the log, the sanitizers,
// a directory being listed on the walking thread and that thread's io_uring.
constexpr size_t DESCRIPTORS_KEPT_BACK = 7;
// Opening a file by its path holds one more descriptor for a moment, while it is located, and
// a thread that has opened one keeps a handle on its own descriptors (OpenForReading).
constexpr size_t LOCATING_PER_THREAD = 2;
// Every thread's stack. The deepest a thread goes is a listing, a comparison or a removal, none
// of them recursive, with buffers of a few KiB on the stack at most: it takes a small part of
// this. The default of 8 MiB a thread was the most of the address space a run took: with
// IO_THREADS readers, each with MAX_NESTED_THREADS of its own, that default would be all of a
// 32-bit program's 2 GiB, and under a limit on the address space the threads that could start
// took what the rest of the run then lacked. The sanitizers' frames are larger, and the suite
// passes under them with this size too.
constexpr size_t THREAD_STACK_BYTES = 1 << 20;
// What a thread takes of the address space: its stack, and what it reads into (a group's
// buffers of 64 KiB a member) or lists into. Threads take at most half of what is left: under
// a limit on the address space (ulimit -v, a 32-bit program's 2 GiB) the threads that started
// would otherwise take what the run then lacked, and a run that fitted with fewer threads ran
// out of memory with more.
constexpr uint64_t ADDRESS_SPACE_PER_THREAD = 4 * THREAD_STACK_BYTES;

unsigned ThreadsTheAddressSpaceHolds(unsigned wanted) {
    const uint64_t left = AddressSpaceLeft();
    if (left == UINT64_MAX) return wanted;
    return static_cast<unsigned>(std::min<uint64_t>(wanted, left / 2 / ADDRESS_SPACE_PER_THREAD));
}

size_t FreeDescriptors() {
    const size_t available = DescriptorsAvailable();
    return available > DESCRIPTORS_KEPT_BACK ? available - DESCRIPTORS_KEPT_BACK : 0;
}

}  // namespace

unsigned IoThreadCount() { return IO_THREADS; }

unsigned ListingThreadCount() { return std::min(ProcessorCount(), MAX_LISTING_THREADS); }

unsigned WaitingListingThreadCount() { return std::max(MAX_WAITING_LISTING_THREADS, ListingThreadCount()); }

unsigned ComputeThreadCount() { return ProcessorCount(); }

unsigned RemovalThreadCount() { return REMOVAL_THREADS; }

unsigned ThreadsForOpenFiles(unsigned wanted, size_t perThread) {
    const size_t fit = FreeDescriptors() / (std::max<size_t>(perThread, 1) + LOCATING_PER_THREAD);
    return static_cast<unsigned>(std::max<size_t>(1, std::min<size_t>(wanted, fit)));
}

size_t OpenFilesPerThread(unsigned threads) {
    const size_t share = FreeDescriptors() / std::max(threads, 1u);
    return share > LOCATING_PER_THREAD + 1 ? share - LOCATING_PER_THREAD : 1;
}

unsigned NestedThreadCount(size_t openAtOnce) {
    return static_cast<unsigned>(std::max<size_t>(1, std::min(MAX_NESTED_THREADS, openAtOnce)));
}

// Threads that share one table of descriptors wait for one another in the kernel at every
// open and close, which on many threads took a fifth of all the time the scan spent; so each
// thread started here opens and closes its files in a table of its own. That table starts
// with the standard streams alone, never with a copy of the files other threads hold open at
// that moment (each copy would keep its file open, with its space and any lease on it, until
// this thread ends), and every file the thread opens it closes before its work returns (its
// ring, if it has one, goes with its thread-local state), so that nothing of the table
// outlives the work: the system may let the table go only after a join has returned. So:
// - A descriptor is only ever used by the thread that opened it: none is handed to another
//   thread, in or out of these workers; no record or list holds one.
// - The limit of open files holds for each table apart, so the counts in this file, which
//   share the free descriptors of the starting thread's table among the threads, hold with
//   room to spare.
// - A thread's numbers are its own: what opens a file by its descriptor's number goes through
//   /proc/thread-self/fd, not /proc/self/fd, which shows the first thread's table.
// - The standard streams are the process's own as they were at the thread's start: one that
//   the main thread replaces later (standard output, once the report has been read) would
//   stay open in the threads still running then. None runs at that moment.
namespace {

// A thread's whole life: the work, and where memory that runs out during it ends it. The
// failure is kept for the run (NoteMemoryRanOut), which the thread that waits for this one
// learns of when it joins it.
void RunStartedThread(void* argument) {
    const std::function<void()>& work = *static_cast<const std::function<void()>*>(argument);
    try {
        // Without a table of its own, the thread shares the process's, as before.
        static_cast<void>(UseOwnDescriptorTable());
        work();
    } catch (const std::bad_alloc&) {
        NoteMemoryRanOut();
    }
}

}  // namespace

StartedThreads StartThreads(unsigned count, const std::function<void()>& work) {
    StartedThreads threads;
    count = ThreadsTheAddressSpaceHolds(count);
    if (count == 0) return threads;
    try {
        threads.work = std::make_unique<std::function<void()>>(work);
        threads.handles.reserve(count);
    } catch (const std::bad_alloc&) {
        // No memory to keep the threads by: the caller does the work.
        return StartedThreads();
    }
    for (unsigned t = 0; t < count; ++t) {
        ThreadHandle thread;
        // Out of threads or memory for their stacks: those started, and the caller, do the work.
        if (StartThread(THREAD_STACK_BYTES, RunStartedThread, threads.work.get(), thread) != 0) break;
        threads.handles.push_back(thread);
    }
    return threads;
}

void JoinThreads(StartedThreads& threads) {
    for (ThreadHandle& thread : threads.handles) JoinThread(thread);
    threads.handles.clear();
}

void ParallelFor(size_t count, unsigned threads, const std::function<void(size_t)>& work) {
    threads = static_cast<unsigned>(std::min<size_t>(std::max(threads, 1u), count));
    std::atomic<size_t> next{0};
    // What the other threads count on the progress line is work done for the calling thread,
    // which may be weighing what it has counted itself.
    std::atomic<uint64_t> filesCounted{0}, bytesCounted{0};
    auto worker = [&] {
        for (size_t i = next++; i < count && !MemoryRanOut(); i = next++) work(i);
    };
    auto helper = [&] {
        worker();
        filesCounted += FilesCountedOnThisThread();
        bytesCounted += BytesCountedOnThisThread();
    };
    StartedThreads pool = StartThreads(threads > 0 ? threads - 1 : 0, helper);
    // The threads started use this frame's state: they are joined on every way out of it.
    try {
        worker();
    } catch (const std::bad_alloc&) {
        NoteMemoryRanOut();
    }
    JoinThreads(pool);
    TakeProgressCountedFor(filesCounted, bytesCounted);
    ThrowIfMemoryRanOut();
}
