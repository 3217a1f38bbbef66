// Ordering records so that equal sizes lie next to each other, in time linear in their count.
#ifndef SORVANE_DEDUPE_GROUPING_H_
#define SORVANE_DEDUPE_GROUPING_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "base/equal_runs.h"  // EndOfRun, which every grouping step walks its runs with

struct FileRecord;

// One record in size order, with a fingerprint: 32 bits of what tells it from its size twins
// (its identity or its prefix hash), so that a run of equal sizes can be split without
// reaching back into the records, which at a million records would cost a cache miss each.
// Equal fingerprints say only that the records may be equal; different ones that they are not.
struct SizeOrdered {
    uint64_t size;
    uint32_t position;
    uint32_t fingerprint;
};

enum class FingerprintOf { Identity, Hash };

// Every record in order of size; records of equal size keep their position order.
std::vector<SizeOrdered> OrderBySize(const std::deque<FileRecord>& records, FingerprintOf fingerprint);

// Calls work(piece, begin, end) for every run order[begin, end) of equal sizes, on as many
// threads as there are processors: `order` is cut at run boundaries into at most `pieces`
// pieces, each worked on by one thread, run after run. `work` may reorder its own run only;
// `piece` (below `pieces`) lets it keep what it finds apart from the other threads', in order.
// REQUIRES: `order` is in size order, as OrderBySize gives it.
void ForEachSizeRun(std::vector<SizeOrdered>& order, size_t pieces,
                    const std::function<void(size_t piece, size_t begin, size_t end)>& work);

// Sorts order[begin, end) by fingerprint, and by position among equal fingerprints, so that
// records that may be equal lie together in discovery order.
void SortByFingerprint(std::vector<SizeOrdered>& order, size_t begin, size_t end);

#endif  // SORVANE_DEDUPE_GROUPING_H_
