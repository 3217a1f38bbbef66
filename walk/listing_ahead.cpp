#include "walk/listing_ahead.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <set>

#include "base/out_of_memory.h"
#include "base/prefix_hash.h"
#include "base/threads.h"

namespace {

// How far ahead of the walk the workers may list: enough to keep them busy, few enough that
// listings waiting to be taken cost little memory, also when directories are huge.
constexpr size_t LOOKAHEAD_PER_THREAD = 16;
constexpr size_t MAX_ENTRIES_HELD = 1 << 18;

struct Job {
    size_t index;
    QueuedDirectory dir;
};

// Every field is guarded by `lock`, except `workers`, which only the walking thread touches:
// it starts them in StartListingAhead and joins them in StopListingAhead.
struct ListingsAhead {
    std::mutex lock;
    // Workers wait on `startable` for a listing they may start, the walk on `listed` for the
    // one it takes next: each is woken only for what it waits for, one at a time.
    std::condition_variable startable;
    std::condition_variable listed;
    std::deque<Job> waiting;             // in index order
    std::map<size_t, Listing> done;
    std::set<size_t> underWay;
    size_t taken = 0;                    // indices below this have been taken
    size_t lookahead = 0;
    size_t entriesHeld = 0;              // in `done`
    bool stopping = false;
    StartedThreads workers;
};

ListingsAhead ahead;

Listing MakeListing(const QueuedDirectory& dir) {
    FileStatus expected;
    expected.device = dir.device;
    expected.inode = dir.inode;
    const bool starting = dir.parent < 0;
    Listing listing;
    listing.error = ListDirectory(dir.path, starting ? nullptr : &expected, listing.entries, listing.status,
                                  listing.problems, HashFirstBytes);
    return listing;
}

// The listing the walk needs next may always start; others only while little is held.
bool MayStart(const ListingsAhead& state) {
    if (state.waiting.empty()) return false;
    const size_t index = state.waiting.front().index;
    return index == state.taken || (index < state.taken + state.lookahead && state.entriesHeld < MAX_ENTRIES_HELD);
}

// Makes each listing that it may start, in index order, until it is stopped.
void ListJobsUntilStopped() {
    std::unique_lock<std::mutex> guard(ahead.lock);
    for (;;) {
        ahead.startable.wait(guard, [] { return ahead.stopping || MayStart(ahead); });
        if (ahead.stopping) return;
        Job job = std::move(ahead.waiting.front());
        ahead.waiting.pop_front();
        ahead.underWay.insert(job.index);
        // The next one may be startable too: another worker takes it.
        if (MayStart(ahead)) ahead.startable.notify_one();
        guard.unlock();
        Listing listing = MakeListing(job.dir);
        guard.lock();
        ahead.underWay.erase(job.index);
        ahead.entriesHeld += listing.entries.size();
        ahead.done[job.index] = std::move(listing);
        ahead.listed.notify_one();
    }
}

// A worker's life. One that runs out of memory leaves a listing unmade, which the walk may be
// waiting for: it is woken to take over the failure.
void ListUntilStopped() {
    try {
        ListJobsUntilStopped();
    } catch (const std::bad_alloc&) {
        NoteMemoryRanOut();
        std::lock_guard<std::mutex> guard(ahead.lock);
        ahead.listed.notify_all();
        throw;
    }
}

}  // namespace

void StartListingAhead(unsigned threads) {
    std::lock_guard<std::mutex> guard(ahead.lock);
    ahead.stopping = false;
    // With fewer threads than asked for, or none, the walk lists the rest itself.
    ahead.workers = StartThreads(threads, ListUntilStopped);
    ahead.lookahead = LOOKAHEAD_PER_THREAD * ahead.workers.size();
}

void ListAhead(size_t index, const QueuedDirectory& dir) {
    std::lock_guard<std::mutex> guard(ahead.lock);
    if (ahead.workers.empty()) return;
    ahead.waiting.push_back({index, dir});
    ahead.startable.notify_one();
}

Listing TakeListing(size_t index, const QueuedDirectory& dir) {
    std::unique_lock<std::mutex> guard(ahead.lock);
    ahead.taken = index + 1;
    const bool notStarted = !ahead.waiting.empty() && ahead.waiting.front().index == index;
    if (notStarted) ahead.waiting.pop_front();
    // The window ahead has moved on by one.
    if (MayStart(ahead)) ahead.startable.notify_one();
    if (!notStarted) {
        ahead.listed.wait(guard, [&] {
            return MemoryRanOut() || ahead.done.count(index) > 0 || ahead.underWay.count(index) == 0;
        });
    }
    ThrowIfMemoryRanOut();
    auto ready = ahead.done.find(index);
    if (ready == ahead.done.end()) {
        guard.unlock();
        return MakeListing(dir);
    }
    Listing listing = std::move(ready->second);
    ahead.done.erase(ready);
    ahead.entriesHeld -= listing.entries.size();
    if (MayStart(ahead)) ahead.startable.notify_one();
    return listing;
}

void StopListingAhead() {
    {
        std::lock_guard<std::mutex> guard(ahead.lock);
        ahead.stopping = true;
        ahead.startable.notify_all();
    }
    JoinThreads(ahead.workers);
    std::lock_guard<std::mutex> guard(ahead.lock);
    ahead.waiting.clear();
    ahead.done.clear();
    ahead.taken = 0;
    ahead.entriesHeld = 0;
}
