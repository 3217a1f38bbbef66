// Ordering records so that equal sizes lie next to each other, in time linear in their count.
#ifndef SORVANE_DEDUPE_GROUPING_H_
#define SORVANE_DEDUPE_GROUPING_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "base/equal_runs.h"  // EndOfRun, which every grouping step walks its runs with

// The order is kept as 32-bit positions in FileList, not as copies of what is sorted on: at a
// million records every byte a record in the order is a megabyte at the scan's peak.

// Positions of FileList in order of size; records of equal size keep their position order.
std::vector<uint32_t> OrderBySize();

// Calls work(piece, begin, end) for every run order[begin, end) of equal sizes, on as many
// threads as there are processors: `order` is cut at run boundaries into at most `pieces`
// pieces, each worked on by one thread, run after run. `piece` (below `pieces`) lets `work`
// keep what it finds apart from the other threads', in order.
// REQUIRES: `order` is in size order, as OrderBySize gives it.
void ForEachSizeRun(const std::vector<uint32_t>& order, size_t pieces,
                    const std::function<void(size_t piece, size_t begin, size_t end)>& work);

// A record of a run with a fingerprint: 32 bits of what tells it from its size twins (its
// identity or its prefix hash), taken from the record once, so that the run can be split
// without reaching back into the records at every comparison. Equal fingerprints say only
// that the records may be equal; different ones that they are not.
struct Fingerprinted {
    uint32_t fingerprint;
    uint32_t position;
};

enum class FingerprintOf { Identity, Hash };

// The records of order[begin, end) into `sorted`, by fingerprint and by position among equal
// fingerprints, so that records that may be equal lie together in discovery order.
void SortByFingerprint(const std::vector<uint32_t>& order, size_t begin, size_t end, FingerprintOf fingerprint,
                       std::vector<Fingerprinted>& sorted);

// Gives back the room of `sorted` when it held a run far longer than most: the room of every
// piece then stays near the run it is splitting, not near the longest it ever split, which on
// a tree of few sizes would add up to the whole order again.
void LetGoOfLongRun(std::vector<Fingerprinted>& sorted);

#endif  // SORVANE_DEDUPE_GROUPING_H_
