/*
 * Spreads calls over short-lived threads that draw indices from one shared counter, so a slow call
 * holds up only its own thread.
 */
#include "dedupe/parallel_for.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "app/platform.h"

namespace {

constexpr unsigned MAX_READ_THREADS = 8;

}  // namespace

unsigned ReadThreadCount() { return std::min(ProcessorCount(), MAX_READ_THREADS); }

void ParallelFor(size_t count, unsigned threads, const std::function<void(size_t)>& work) {
    // 8 threads for 3 calls become 3; a count of 0 gives 0, and the loop below does nothing.
    threads = static_cast<unsigned>(std::min<size_t>(std::max(threads, 1u), count));
    if (threads <= 1) {
        for (size_t i = 0; i < count; ++i) work(i);
        return;
    }
    std::atomic<size_t> next{0};
    auto worker = [&] {
        for (size_t i = next++; i < count; i = next++) work(i);
    };
    std::vector<std::thread> pool;
    pool.reserve(threads - 1);
    // From 1, as the calling thread is a worker too.
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(worker);
    worker();
    for (std::thread& thread : pool) thread.join();
}
