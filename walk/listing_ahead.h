// Listing directories ahead of the walk on worker threads. The walk still takes the listings
// one at a time in queue order, so its output and its lists are the same as without them; the
// workers only make sure that a listing is ready by the time the walk reaches it.
#ifndef SORVANE_WALK_LISTING_AHEAD_H_
#define SORVANE_WALK_LISTING_AHEAD_H_

#include <cstddef>
#include <string>
#include <vector>

#include "base/platform.h"

struct Listing {
    std::vector<ListedEntry> entries;
    FileStatus status;  // of the listed directory itself
    int error = 0;      // why it could not be listed, or 0
    ListingProblems problems;
};

// Starts up to `threads` workers, as many as the system gives. Without them, every listing is
// made by TakeListing itself.
void StartListingAhead(unsigned threads);

// REQUIRES: indices are passed in increasing order.
// Lets the workers list DirectoryQueue[index], whose path is `path`, before it is taken.
void ListAhead(size_t index, const std::string& path);

// The listing of DirectoryQueue[index] (path `path`): a worker's when it has one ready or under
// way, made here otherwise.
// REQUIRES: each index is taken once, in increasing order.
Listing TakeListing(size_t index, const std::string& path);

// Stops the workers and drops whatever they listed that was not taken.
void StopListingAhead();

#endif  // SORVANE_WALK_LISTING_AHEAD_H_
