#include "walk/listing_ahead.h"

#include <algorithm>
#include <atomic>
#include <chrono>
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

// A listing of a cold disk spends most of its time asleep, until the blocks of the directory
// and of its files' status arrive; one of a warm tree spends it on a processor, or waiting
// for one when threads outnumber processors. Only the first gains from more threads than
// processors, so the walk widens only once over half of its listings' time is spent off the
// processors for something other than a processor, and narrows again below a quarter. A few listings are seen before it decides,
// so that one that met a stray wait does not widen a warm walk.
constexpr unsigned LISTINGS_BEFORE_DECIDING = 8;
// The tree may turn from cold to warm (a part listed lately) and back: every so many listings
// what was seen before counts half, so that the decision follows the listings of the moment.
constexpr unsigned LISTINGS_A_HALF_LIFE = 32;

struct Job {
    size_t index;
    QueuedDirectory dir;
};

// Every field is guarded by `lock`, except `workers` and `widened`, which only the walking
// thread touches: it starts them in StartListingAhead and TakeListing, and joins them in
// StopListingAhead.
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
    size_t entriesHeld = 0;              // in `done`
    bool stopping = false;
    StartedThreads workers;
    StartedThreads widened;              // the workers started once the listings waited
    // How many workers list at once: `usual` while the listings do not wait, every worker
    // while they do; up to `most` are started, the rest only once the listings wait.
    unsigned started = 0;
    unsigned usual = 0;
    unsigned most = 0;
    unsigned listingNow = 0;
    // What the recent listings took and how much of it they waited (halved now and then).
    int64_t tookNs = 0;
    int64_t waitedNs = 0;
    unsigned measured = 0;               // listings measured since the last halving
    bool listingsWait = false;
    ListingAheadSummary summary;
};

ListingsAhead ahead;

// While the listings wait on a cold disk, a listing reads the first bytes of the size twins it
// meets (the files of a size met before) with the rest of its batch, rather than leave them to
// the hashing pass: it holds them open anyway, and the disk gets many more reads at once.
// `wide` mirrors ahead.listingsWait for the listings to read without the lock.
SizesSeen sizesSeen;
std::atomic<bool> wide{false};

Listing MakeListing(const QueuedDirectory& dir) {
    FileStatus expected;
    expected.device = dir.device;
    expected.inode = dir.inode;
    const bool starting = dir.parent < 0;
    Listing listing;
    listing.error = ListDirectory(dir.path, starting ? nullptr : &expected, listing.entries, listing.status,
                                  listing.problems, HashFirstBytes, wide.load() ? &sizesSeen : nullptr);
    return listing;
}

unsigned MayListAtOnce(const ListingsAhead& state) {
    return state.listingsWait ? state.started : std::min(state.usual, state.started);
}

// The listing the walk needs next may always start; others only while few are under way and
// little is held.
bool MayStart(const ListingsAhead& state) {
    if (state.waiting.empty()) return false;
    const size_t index = state.waiting.front().index;
    const unsigned atOnce = MayListAtOnce(state);
    return index == state.taken || (state.listingNow < atOnce && index < state.taken + LOOKAHEAD_PER_THREAD * atOnce &&
                                    state.entriesHeld < MAX_ENTRIES_HELD);
}

// A worker's clock on one listing: the wall clock, and its own times on and waiting for a
// processor, which the system may not tell.
struct ListingClock {
    std::chrono::steady_clock::time_point start;
    int64_t runningNs = 0;
    int64_t readyNs = 0;
    uint64_t deviceReads = 0;
    bool known = false;
};

ListingClock StartListingClock() {
    ListingClock clock;
    clock.known = ThreadProcessorTimes(clock.runningNs, clock.readyNs, clock.deviceReads) == 0;
    clock.start = std::chrono::steady_clock::now();
    return clock;
}

// What the listing since `clock` started took, and how much of it the thread spent neither on
// a processor nor waiting for one, counted only when it read the device meanwhile: a warm
// listing on many threads also sleeps a little, on locks that the threads share in the
// system and the heap. False when the system does not tell.
bool ReadListingClock(const ListingClock& clock, int64_t& tookNs, int64_t& waitedNs) {
    const auto end = std::chrono::steady_clock::now();
    int64_t runningNs = 0, readyNs = 0;
    uint64_t deviceReads = 0;
    if (!clock.known || ThreadProcessorTimes(runningNs, readyNs, deviceReads) != 0) return false;
    tookNs = std::chrono::duration_cast<std::chrono::nanoseconds>(end - clock.start).count();
    waitedNs = deviceReads == clock.deviceReads
                   ? 0
                   : std::max<int64_t>(0, tookNs - (runningNs - clock.runningNs) - (readyNs - clock.readyNs));
    return true;
}

// REQUIRES: ahead.lock is held.
void NoteListingTime(int64_t tookNs, int64_t waitedNs) {
    ahead.tookNs += tookNs;
    ahead.waitedNs += waitedNs;
    ahead.summary.tookNs += tookNs;
    ahead.summary.waitedNs += waitedNs;
    ++ahead.summary.measured;
    if (++ahead.measured == LISTINGS_A_HALF_LIFE) {
        ahead.tookNs /= 2;
        ahead.waitedNs /= 2;
        ahead.measured = 0;
    }
    if (ahead.summary.measured < LISTINGS_BEFORE_DECIDING) return;
    // Once wide, the walk stays so until the listings wait far less: at the edge, every turn
    // would leave workers idle that the next listings need again.
    const bool wait = ahead.listingsWait ? 4 * ahead.waitedNs > ahead.tookNs : 2 * ahead.waitedNs > ahead.tookNs;
    if (wait && !ahead.listingsWait) ++ahead.summary.widened;
    ahead.listingsWait = wait;
    wide = wait;
    // More may list at once now; the walk starts the workers still missing as it takes its next.
    if (wait) ahead.startable.notify_all();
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
        ++ahead.listingNow;
        ahead.summary.widest = std::max(ahead.summary.widest, ahead.listingNow);
        // The next one may be startable too: another worker takes it.
        if (MayStart(ahead)) ahead.startable.notify_one();
        guard.unlock();
        const ListingClock clock = StartListingClock();
        Listing listing = MakeListing(job.dir);
        int64_t tookNs = 0, waitedNs = 0;
        const bool timed = ReadListingClock(clock, tookNs, waitedNs);
        guard.lock();
        --ahead.listingNow;
        if (timed) NoteListingTime(tookNs, waitedNs);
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

// Starts the workers not yet started once the listings are seen to wait. On the walking thread.
void WidenIfListingsWait() {
    unsigned more = 0;
    {
        std::lock_guard<std::mutex> guard(ahead.lock);
        if (!ahead.listingsWait || ahead.started >= ahead.most) return;
        more = ahead.most - ahead.started;
    }
    StartedThreads added = StartThreads(more, ListUntilStopped);
    std::lock_guard<std::mutex> guard(ahead.lock);
    ahead.started += static_cast<unsigned>(added.size());
    // All the rest are started at once; when the system gave fewer, the walk goes on with
    // those it has, and starts no more.
    ahead.most = ahead.started;
    ahead.widened = std::move(added);
    ahead.summary.started = ahead.started;
    ahead.startable.notify_all();
}

}  // namespace

void StartListingAhead(unsigned threads, unsigned waitingThreads) {
    std::lock_guard<std::mutex> guard(ahead.lock);
    ahead.stopping = false;
    // With fewer threads than asked for, or none, the walk lists the rest itself.
    ahead.workers = StartThreads(threads, ListUntilStopped);
    ahead.started = static_cast<unsigned>(ahead.workers.size());
    ahead.usual = ahead.started;
    // Without a single worker the walk lists alone, as it would on a system without threads.
    ahead.most = ahead.started == 0 ? 0 : std::max(waitingThreads, ahead.started);
    ahead.summary = ListingAheadSummary{};
    ahead.summary.started = ahead.started;
    ahead.summary.usual = ahead.usual;
}

void ListAhead(size_t index, const QueuedDirectory& dir) {
    std::lock_guard<std::mutex> guard(ahead.lock);
    if (ahead.workers.empty()) return;
    ahead.waiting.push_back({index, dir});
    ahead.startable.notify_one();
}

Listing TakeListing(size_t index, const QueuedDirectory& dir) {
    WidenIfListingsWait();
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
    JoinThreads(ahead.widened);
    std::lock_guard<std::mutex> guard(ahead.lock);
    ahead.waiting.clear();
    ahead.done.clear();
    ahead.taken = 0;
    ahead.entriesHeld = 0;
    ahead.started = ahead.usual = ahead.most = ahead.listingNow = 0;
    ahead.tookNs = ahead.waitedNs = 0;
    ahead.measured = 0;
    ahead.listingsWait = false;
    wide = false;
    ForgetSizes(sizesSeen);
}

ListingAheadSummary LastListingAhead() {
    std::lock_guard<std::mutex> guard(ahead.lock);
    return ahead.summary;
}
