// Listing directories ahead of the walk on worker threads. The walk still takes the listings
// one at a time in queue order, so its output and its lists are the same as without them; the
// workers only make sure that a listing is ready by the time the walk reaches it.
#ifndef SORVANE_WALK_LISTING_AHEAD_H_
#define SORVANE_WALK_LISTING_AHEAD_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/platform/platform.h"
#include "base/scan_state.h"

struct Listing {
    std::vector<ListedEntry> entries;
    FileStatus status;  // of the listed directory itself
    int error = 0;      // why it could not be listed, or 0
    ListingProblems problems;
};

// Starts up to `threads` workers, as many as the system gives, and lets up to `waitingThreads`
// of them list at once while the listings are seen to wait on the file system rather than on
// the processors (starting the rest then, from TakeListing). Without any, every listing is made
// by TakeListing itself.
void StartListingAhead(unsigned threads, unsigned waitingThreads);

// REQUIRES: indices are passed in increasing order.
// Lets the workers list DirectoryQueue[index], a copy of which is `dir`, before it is taken.
// A directory found by a listing is listed only if it is still the one of the identity that
// listing recorded in `dir` (ListDirectory's `expected`); a starting directory is listed
// wherever its path leads.
void ListAhead(size_t index, const QueuedDirectory& dir);

// The listing of DirectoryQueue[index] (a copy of which is `dir`): a worker's when it has one
// ready or under way, made here otherwise. Once memory has run out, on a worker or anywhere,
// throws std::bad_alloc instead (base/out_of_memory.h).
// REQUIRES: each index is taken once, in increasing order.
Listing TakeListing(size_t index, const QueuedDirectory& dir);

// Stops the workers and drops whatever they listed that was not taken.
void StopListingAhead();

// What the last walk's workers did, for the benchmarks: how many listed at most while the
// listings did not wait, how many were started in all and how many listed at once at most,
// how often the walk widened, and what the listings they timed took and waited in all.
struct ListingAheadSummary {
    unsigned usual = 0;
    unsigned started = 0;
    unsigned widest = 0;
    unsigned widened = 0;
    unsigned measured = 0;
    int64_t tookNs = 0;
    int64_t waitedNs = 0;
};
ListingAheadSummary LastListingAhead();

#endif  // SORVANE_WALK_LISTING_AHEAD_H_
