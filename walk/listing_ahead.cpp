#include "walk/listing_ahead.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>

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
    std::condition_variable changed;
    std::deque<Job> waiting;             // in index order
    std::map<size_t, Listing> done;
    std::set<size_t> underWay;
    size_t taken = 0;                    // indices below this have been taken
    size_t lookahead = 0;
    size_t entriesHeld = 0;              // in `done`
    bool stopping = false;
    std::vector<std::thread> workers;
};

ListingsAhead ahead;

Listing MakeListing(const QueuedDirectory& dir) {
    FileStatus expected;
    expected.device = dir.device;
    expected.inode = dir.inode;
    const bool starting = dir.parent < 0;
    Listing listing;
    listing.error = ListDirectory(dir.path, starting ? nullptr : &expected, listing.entries, listing.status,
                                  listing.problems, HashPrefixIfInMemory);
    return listing;
}

// The listing the walk needs next may always start; others only while little is held.
bool MayStart(const ListingsAhead& state) {
    if (state.waiting.empty()) return false;
    const size_t index = state.waiting.front().index;
    return index == state.taken || (index < state.taken + state.lookahead && state.entriesHeld < MAX_ENTRIES_HELD);
}

// A worker's life: makes each listing that it may start, in index order, until it is stopped.
void ListUntilStopped() {
    std::unique_lock<std::mutex> guard(ahead.lock);
    for (;;) {
        ahead.changed.wait(guard, [] { return ahead.stopping || MayStart(ahead); });
        if (ahead.stopping) return;
        Job job = std::move(ahead.waiting.front());
        ahead.waiting.pop_front();
        ahead.underWay.insert(job.index);
        guard.unlock();
        Listing listing = MakeListing(job.dir);
        guard.lock();
        ahead.underWay.erase(job.index);
        ahead.entriesHeld += listing.entries.size();
        ahead.done[job.index] = std::move(listing);
        ahead.changed.notify_all();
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
    ahead.changed.notify_all();
}

Listing TakeListing(size_t index, const QueuedDirectory& dir) {
    std::unique_lock<std::mutex> guard(ahead.lock);
    ahead.taken = index + 1;
    ahead.changed.notify_all();
    if (!ahead.waiting.empty() && ahead.waiting.front().index == index) ahead.waiting.pop_front();
    else ahead.changed.wait(guard, [&] { return ahead.done.count(index) > 0 || ahead.underWay.count(index) == 0; });
    auto ready = ahead.done.find(index);
    if (ready == ahead.done.end()) {
        guard.unlock();
        return MakeListing(dir);
    }
    Listing listing = std::move(ready->second);
    ahead.done.erase(ready);
    ahead.entriesHeld -= listing.entries.size();
    ahead.changed.notify_all();
    return listing;
}

void StopListingAhead() {
    {
        std::lock_guard<std::mutex> guard(ahead.lock);
        ahead.stopping = true;
        ahead.changed.notify_all();
    }
    JoinThreads(ahead.workers);
    std::lock_guard<std::mutex> guard(ahead.lock);
    ahead.waiting.clear();
    ahead.done.clear();
    ahead.taken = 0;
    ahead.entriesHeld = 0;
}
