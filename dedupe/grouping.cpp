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

std::vector<uint32_t> OrderBySize() {
    const size_t n = FileList.size();
    std::vector<uint32_t> order(n);
    std::vector<size_t> counts(DIGITS * BUCKETS, 0);
    for (size_t i = 0; i < n; ++i) {
        order[i] = static_cast<uint32_t>(i);
        for (unsigned d = 0; d < DIGITS; ++d) ++counts[d * BUCKETS + Digit(FileList[i].size, d)];
    }
    std::vector<uint32_t> scratch;
    for (unsigned d = 0; d < DIGITS; ++d) {
        size_t* bucket = &counts[d * BUCKETS];
        // A digit that every key shares (the high bytes of small sizes) changes nothing.
        if (n == 0 || bucket[Digit(FileList[0].size, d)] == n) continue;
        scratch.resize(n);
        size_t start = 0;
        for (unsigned b = 0; b < BUCKETS; ++b) start += std::exchange(bucket[b], start);
        for (uint32_t position : order) scratch[bucket[Digit(FileList[position].size, d)]++] = position;
        order.swap(scratch);
    }
    return order;
}

namespace {

// Consecutive ranges [first, second) of `order`, at most `pieces` of them, each starting and
// ending with a run of equal sizes.
std::vector<std::pair<size_t, size_t>> SizeRunRanges(const std::vector<uint32_t>& order, size_t pieces) {
    std::vector<std::pair<size_t, size_t>> ranges;
    pieces = std::max<size_t>(pieces, 1);
    const size_t step = std::max<size_t>(1, (order.size() + pieces - 1) / pieces);
    for (size_t first = 0; first < order.size();) {
        size_t last = std::min(order.size(), first + step);
        while (last < order.size() && FileList[order[last]].size == FileList[order[last - 1]].size) ++last;
        ranges.emplace_back(first, last);
        first = last;
    }
    return ranges;
}

}  // namespace

void ForEachSizeRun(const std::vector<uint32_t>& order, size_t pieces,
                    const std::function<void(size_t piece, size_t begin, size_t end)>& work) {
    const std::vector<std::pair<size_t, size_t>> ranges = SizeRunRanges(order, pieces);
    ParallelFor(ranges.size(), ComputeThreadCount(), [&](size_t r) {
        // A run's end is looked for within its range only: the next range belongs to another
        // thread, which may be reordering it.
        const size_t last = ranges[r].second;
        for (size_t begin = ranges[r].first, end; begin < last; begin = end) {
            end = EndOfRun(order, begin, last, [](uint32_t a, uint32_t b) { return FileList[a].size == FileList[b].size; });
            work(r, begin, end);
        }
    });
}

void SortByFingerprint(const std::vector<uint32_t>& order, size_t begin, size_t end, FingerprintOf fingerprint,
                       std::vector<Fingerprinted>& sorted) {
    sorted.clear();
    for (size_t i = begin; i < end; ++i) sorted.push_back({FingerprintOfRecord(FileList[order[i]], fingerprint), order[i]});
    std::sort(sorted.begin(), sorted.end(), [](const Fingerprinted& a, const Fingerprinted& b) {
        return std::tie(a.fingerprint, a.position) < std::tie(b.fingerprint, b.position);
    });
}

void LetGoOfLongRun(std::vector<Fingerprinted>& sorted) {
    constexpr size_t LONG_RUN = 4096;
    if (sorted.capacity() > LONG_RUN) std::vector<Fingerprinted>().swap(sorted);
}
