// A radix sort: the size filter and the pairing must stay linear in the number of files, and a
// comparison sort of a million records is not.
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
constexpr unsigned BUCKETS = 1u << DIGIT_BITS;

// Runs this short are put in order by insertion: counting them out by digits would cost more.
constexpr size_t SHORT_RUN = 64;

unsigned Digit(uint64_t key, unsigned shift, unsigned width) {
    return static_cast<unsigned>(key >> shift) & ((1u << width) - 1);
}

uint32_t FingerprintOfRecord(const FileRecord& record, FingerprintOf fingerprint) {
    const uint64_t value =
        fingerprint == FingerprintOf::Hash ? record.prefixHash : record.inode * 0x9E3779B97F4A7C15u ^ DeviceOf(record);
    return static_cast<uint32_t>(value ^ (value >> 32));
}

// The bits [low, high) in which the sizes of FileList differ; none when low == high.
struct VaryingBits {
    unsigned low = 0;
    unsigned high = 0;
};

VaryingBits BitsThatVary() {
    uint64_t any = 0, all = ~uint64_t{0};
    for (const FileRecord& record : FileList) {
        any |= record.size;
        all &= record.size;
    }
    VaryingBits bits;
    const uint64_t differ = any & ~all;
    if (differ == 0) return bits;
    while ((differ >> bits.low & 1) == 0) ++bits.low;
    bits.high = 64;
    while ((differ >> (bits.high - 1) & 1) == 0) --bits.high;
    return bits;
}

void OrderShortRunByInsertion(uint32_t* run, size_t length) {
    for (size_t i = 1; i < length; ++i) {
        const uint32_t position = run[i];
        const uint64_t size = FileList[position].size;
        size_t at = i;
        for (; at > 0 && FileList[run[at - 1]].size > size; --at) run[at] = run[at - 1];
        run[at] = position;
    }
}

// Puts order[begin, end), whose sizes agree in every bit from `high` up, in order of size,
// stably, by the digits of the bits [low, high), the lowest first; `scratch` is room for it.
void OrderRunByLowBits(std::vector<uint32_t>& order, size_t begin, size_t end, unsigned low, unsigned high,
                       std::vector<uint32_t>& scratch) {
    const size_t length = end - begin;
    if (length < 2 || low >= high) return;
    uint32_t* run = order.data() + begin;
    if (length <= SHORT_RUN) {
        OrderShortRunByInsertion(run, length);
        return;
    }
    std::vector<size_t> counts(BUCKETS);
    for (unsigned shift = low; shift < high; shift += DIGIT_BITS) {
        const unsigned width = std::min(DIGIT_BITS, high - shift);
        std::fill(counts.begin(), counts.end(), 0);
        for (size_t i = 0; i < length; ++i) ++counts[Digit(FileList[run[i]].size, shift, width)];
        // A digit that every key of the run shares changes nothing.
        if (counts[Digit(FileList[run[0]].size, shift, width)] == length) continue;
        size_t start = 0;
        for (size_t& count : counts) start += std::exchange(count, start);
        if (scratch.size() < length) scratch.resize(length);
        for (size_t i = 0; i < length; ++i) scratch[counts[Digit(FileList[run[i]].size, shift, width)]++] = run[i];
        std::copy(scratch.begin(), scratch.begin() + length, run);
    }
}

}  // namespace

// Counted out first by the highest digit in which sizes differ, straight from discovery order,
// and then each run of one such digit by the digits below it: the room to count a run out in
// is as long as the longest run of one top digit, not as long as the whole order.
std::vector<uint32_t> OrderBySize() {
    const size_t n = FileList.size();
    std::vector<uint32_t> order(n);
    const VaryingBits bits = BitsThatVary();
    const unsigned shift = std::max(bits.low, bits.high > DIGIT_BITS ? bits.high - DIGIT_BITS : 0u);
    const unsigned width = bits.high - shift;
    std::vector<size_t> starts((size_t{1} << width) + 1, 0);
    for (size_t i = 0; i < n; ++i) ++starts[Digit(FileList[i].size, shift, width) + 1];
    for (size_t b = 1; b < starts.size(); ++b) starts[b] += starts[b - 1];
    std::vector<size_t> next(starts.begin(), starts.end() - 1);
    for (size_t i = 0; i < n; ++i) order[next[Digit(FileList[i].size, shift, width)]++] = static_cast<uint32_t>(i);
    std::vector<uint32_t> scratch;
    for (size_t b = 0; b + 1 < starts.size(); ++b) OrderRunByLowBits(order, starts[b], starts[b + 1], bits.low, shift, scratch);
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
