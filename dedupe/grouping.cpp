// A least-significant-digit radix sort: the size filter and the pairing must stay linear in
// the number of files, and a comparison sort of a million records is not.
#include "dedupe/grouping.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "base/threads.h"
#include "base/scan_state.h"

namespace {

// Sizes of real files use the low 40 bits or so: with 11-bit digits most runs need two to
// four passes, and the counters still fit in the first-level cache.
constexpr unsigned DIGIT_BITS = 11;
constexpr unsigned DIGITS = (64 + DIGIT_BITS - 1) / DIGIT_BITS;
constexpr unsigned BUCKETS = 1u << DIGIT_BITS;

unsigned Digit(uint64_t key, unsigned d) {
    return static_cast<unsigned>(key >> (d * DIGIT_BITS)) & (BUCKETS - 1);
}

uint32_t FingerprintOfRecord(const FileRecord& record, FingerprintOf fingerprint) {
    const uint64_t value =
        fingerprint == FingerprintOf::Hash ? record.prefixHash : record.inode * 0x9E3779B97F4A7C15u ^ DeviceOf(record);
    return static_cast<uint32_t>(value ^ (value >> 32));
}

}  // namespace

std::vector<SizeOrdered> OrderBySize(const std::deque<FileRecord>& records, FingerprintOf fingerprint) {
    const size_t n = records.size();
    std::vector<SizeOrdered> items(n);
    std::vector<size_t> counts(DIGITS * BUCKETS, 0);
    for (size_t i = 0; i < n; ++i) {
        items[i] = {records[i].size, static_cast<uint32_t>(i), FingerprintOfRecord(records[i], fingerprint)};
        for (unsigned d = 0; d < DIGITS; ++d) ++counts[d * BUCKETS + Digit(items[i].size, d)];
    }
    std::vector<SizeOrdered> scratch;
    for (unsigned d = 0; d < DIGITS; ++d) {
        size_t* bucket = &counts[d * BUCKETS];
        // A digit that every key shares (the high bytes of small sizes) changes nothing.
        if (n == 0 || bucket[Digit(items[0].size, d)] == n) continue;
        scratch.resize(n);
        size_t start = 0;
        for (unsigned b = 0; b < BUCKETS; ++b) start += std::exchange(bucket[b], start);
        for (const SizeOrdered& item : items) scratch[bucket[Digit(item.size, d)]++] = item;
        items.swap(scratch);
    }
    return items;
}

namespace {

// Consecutive ranges [first, second) of `order`, at most `pieces` of them, each starting and
// ending with a run of equal sizes.
std::vector<std::pair<size_t, size_t>> SizeRunRanges(const std::vector<SizeOrdered>& order, size_t pieces) {
    std::vector<std::pair<size_t, size_t>> ranges;
    pieces = std::max<size_t>(pieces, 1);
    const size_t step = std::max<size_t>(1, (order.size() + pieces - 1) / pieces);
    for (size_t first = 0; first < order.size();) {
        size_t last = std::min(order.size(), first + step);
        while (last < order.size() && order[last].size == order[last - 1].size) ++last;
        ranges.emplace_back(first, last);
        first = last;
    }
    return ranges;
}

}  // namespace

void ForEachSizeRun(std::vector<SizeOrdered>& order, size_t pieces,
                    const std::function<void(size_t piece, size_t begin, size_t end)>& work) {
    const std::vector<std::pair<size_t, size_t>> ranges = SizeRunRanges(order, pieces);
    ParallelFor(ranges.size(), ComputeThreadCount(), [&](size_t r) {
        // A run's end is looked for within its range only: the next range belongs to another
        // thread, which may be reordering it.
        const size_t last = ranges[r].second;
        for (size_t begin = ranges[r].first, end; begin < last; begin = end) {
            end = EndOfRun(order, begin, last, [](const SizeOrdered& a, const SizeOrdered& b) { return a.size == b.size; });
            work(r, begin, end);
        }
    });
}

void SortByFingerprint(std::vector<SizeOrdered>& order, size_t begin, size_t end) {
    std::sort(order.begin() + static_cast<long>(begin), order.begin() + static_cast<long>(end),
              [](const SizeOrdered& a, const SizeOrdered& b) {
                  return std::tie(a.fingerprint, a.position) < std::tie(b.fingerprint, b.position);
              });
}
