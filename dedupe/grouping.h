// Ordering records so that equal sizes lie next to each other, in time linear in their count.
#ifndef SORVANE_DEDUPE_GROUPING_H_
#define SORVANE_DEDUPE_GROUPING_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

struct FileRecord;

// Positions 0 .. records.size()-1, ordered by the records' size; records of equal size keep
// their position order.
std::vector<uint32_t> OrderBySize(const std::deque<FileRecord>& records);

// The end of the run of equal sizes that starts at
// order[begin].
size_t EndOfSizeRun(const std::deque<FileRecord>& records, const std::vector<uint32_t>& order,
                    size_t begin);

#endif  // SORVANE_DEDUPE_GROUPING_H_
