#include "app/parallel_for.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

#include "app/platform.h"
#include "app/progress.h"

namespace {

// Reads from a cold disk gain from many requests in flight, far more than there are
// processors; a warm cache loses little to them.
constexpr unsigned IO_THREADS = 32;
constexpr unsigned MAX_LISTING_THREADS = 16;
// Descriptors kept back for what opens files besides the readers: the log, the sanitizers,
// a directory being listed on the walking thread.
constexpr size_t DESCRIPTORS_KEPT_BACK = 6;

size_t FreeDescriptors() {
    const size_t available = DescriptorsAvailable();
    return available > DESCRIPTORS_KEPT_BACK ? available - DESCRIPTORS_KEPT_BACK : 0;
}

}  // namespace

unsigned IoThreadCount() { return IO_THREADS; }

unsigned ListingThreadCount() { return std::min(ProcessorCount(), MAX_LISTING_THREADS); }

unsigned ThreadsForOpenFiles(unsigned wanted, size_t perThread) {
    const size_t fit = FreeDescriptors() / std::max<size_t>(perThread, 1);
    return static_cast<unsigned>(std::max<size_t>(1, std::min<size_t>(wanted, fit)));
}

size_t OpenFilesPerThread(unsigned threads) {
    return std::max<size_t>(1, FreeDescriptors() / std::max(threads, 1u));
}

void ParallelFor(size_t count, unsigned threads, const std::function<void(size_t)>& work) {
    threads = static_cast<unsigned>(std::min<size_t>(std::max(threads, 1u), count));
    std::atomic<size_t> next{0};
    // What the other threads count on the progress line is work done for the calling thread,
    // which may be weighing what it has counted itself.
    std::atomic<uint64_t> filesCounted{0}, bytesCounted{0};
    auto worker = [&] {
        for (size_t i = next++; i < count; i = next++) work(i);
    };
    auto helper = [&] {
        worker();
        filesCounted += FilesCountedOnThisThread();
        bytesCounted += BytesCountedOnThisThread();
    };
    std::vector<std::thread> pool;
    pool.reserve(threads > 0 ? threads - 1 : 0);
    try {
        for (unsigned t = 1; t < threads; ++t) pool.emplace_back(helper);
    } catch (const std::system_error&) {
        // Out of threads or memory for their stacks: those started, and this one, do it all.
    }
    worker();
    for (std::thread& thread : pool) thread.join();
    TakeProgressCountedFor(filesCounted, bytesCounted);
}
