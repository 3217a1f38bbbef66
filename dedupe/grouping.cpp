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

// The identity's fingerprint is its inode alone: finding a record's device searches the
// placements of names, once a record, and the same inode on two devices is rare; records whose
// fingerprints agree are told apart by their whole identity anyway.
uint32_t FingerprintOfRecord(const FileRecord& record, FingerprintOf fingerprint) {
    const uint64_t value = fingerprint == FingerprintOf::Hash ? record.prefixHash : record.inode * 0x9E3779B97F4A7C15u;
    return static_cast<uint32_t>(value ^ (value >> 32));
}

// Records a thread takes at least when a pass over records is cut among threads: below it,
// starting a thread costs more than the pass saves.
constexpr size_t RECORDS_A_PIECE = 1 << 14;

// Consecutive ranges of [0, count), at most one a processor, each at least RECORDS_A_PIECE
// long but for a count below it.
std::vector<std::pair<size_t, size_t>> PiecesOf(size_t count) {
    const size_t pieces = std::max<size_t>(1, std::min<size_t>(ComputeThreadCount(), count / RECORDS_A_PIECE));
    std::vector<std::pair<size_t, size_t>> ranges;
    for (size_t p = 0; p < pieces; ++p) ranges.emplace_back(count * p / pieces, count * (p + 1) / pieces);
    return ranges;
}

// The bits [low, high) in which the sizes of FileList differ; none when low == high.
struct VaryingBits {
    unsigned low = 0;
    unsigned high = 0;
};

VaryingBits BitsThatVary() {
    const std::vector<std::pair<size_t, size_t>> pieces = PiecesOf(FileList.size());
    std::vector<uint64_t> anyOf(pieces.size(), 0), allOf(pieces.size(), ~uint64_t{0});
    ParallelFor(pieces.size(), ComputeThreadCount(), [&](size_t p) {
        uint64_t any = 0, all = ~uint64_t{0};
        for (size_t i = pieces[p].first; i < pieces[p].second; ++i) {
            any |= FileList[i].size;
            all &= FileList[i].size;
        }
        anyOf[p] = any;
        allOf[p] = all;
    });
    uint64_t any = 0, all = ~uint64_t{0};
    for (size_t p = 0; p < pieces.size(); ++p) {
        any |= anyOf[p];
        all &= allOf[p];
    }
    VaryingBits bits;
    const uint64_t differ = any & ~all;
    if (differ == 0) return bits;
    while ((differ >> bits.low & 1) == 0) ++bits.low;
    bits.high = 64;
    while ((differ >> (bits.high - 1) & 1) == 0) --bits.high;
    return bits;
}

// Puts the positions positionAt(0) .. positionAt(length - 1) into `into` in order of the digit
// of their sizes at `shift`, `width` bits wide, stably: each thread counts and then places one
// range of them, and the ranges of one digit follow one another in order. Returns where each
// digit's run starts in `into`, and `length` after the last; an empty list when one digit
// holds them all, and `into` is then left as it was.
template <typename PositionAt>
std::vector<size_t> CountOut(size_t length, const PositionAt& positionAt, unsigned shift, unsigned width,
                             uint32_t* into) {
    const size_t digits = size_t{1} << width;
    const std::vector<std::pair<size_t, size_t>> pieces = PiecesOf(length);
    // next[p * digits + d]: first the count of piece p's positions of digit d, then where the
    // next of them goes.
    std::vector<size_t> next(pieces.size() * digits, 0);
    ParallelFor(pieces.size(), ComputeThreadCount(), [&](size_t p) {
        size_t* counts = next.data() + p * digits;
        for (size_t i = pieces[p].first; i < pieces[p].second; ++i) ++counts[Digit(FileList[positionAt(i)].size, shift, width)];
    });
    std::vector<size_t> starts(digits + 1, 0);
    size_t at = 0;
    for (size_t d = 0; d < digits; ++d) {
        starts[d] = at;
        for (size_t p = 0; p < pieces.size(); ++p) at += std::exchange(next[p * digits + d], at);
        if (at - starts[d] == length) return {};
    }
    starts[digits] = at;
    ParallelFor(pieces.size(), ComputeThreadCount(), [&](size_t p) {
        size_t* counts = next.data() + p * digits;
        for (size_t i = pieces[p].first; i < pieces[p].second; ++i) {
            into[counts[Digit(FileList[positionAt(i)].size, shift, width)]++] = positionAt(i);
        }
    });
    return starts;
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

// Room to put one run in order by its low digits.
struct RunScratch {
    std::vector<uint32_t> positions;
    std::vector<size_t> counts = std::vector<size_t>(BUCKETS);
};

// Puts order[begin, end), whose sizes agree in every bit from `high` up, in order of size,
// stably, by the digits of the bits [low, high), the lowest first, on the calling thread.
void OrderRunByLowBits(std::vector<uint32_t>& order, size_t begin, size_t end, unsigned low, unsigned high,
                       RunScratch& scratch) {
    const size_t length = end - begin;
    if (length < 2 || low >= high) return;
    uint32_t* run = order.data() + begin;
    if (length <= SHORT_RUN) {
        OrderShortRunByInsertion(run, length);
        return;
    }
    for (unsigned shift = low; shift < high; shift += DIGIT_BITS) {
        const unsigned width = std::min(DIGIT_BITS, high - shift);
        const auto counts = scratch.counts.begin();
        const auto countsEnd = counts + (size_t{1} << width);
        std::fill(counts, countsEnd, 0);
        for (size_t i = 0; i < length; ++i) ++counts[Digit(FileList[run[i]].size, shift, width)];
        // A digit that every key of the run shares changes nothing.
        if (counts[Digit(FileList[run[0]].size, shift, width)] == length) continue;
        size_t start = 0;
        for (auto count = counts; count != countsEnd; ++count) start += std::exchange(*count, start);
        if (scratch.positions.size() < length) scratch.positions.resize(length);
        for (size_t i = 0; i < length; ++i) scratch.positions[counts[Digit(FileList[run[i]].size, shift, width)]++] = run[i];
        std::copy(scratch.positions.begin(), scratch.positions.begin() + length, run);
    }
}

// OrderRunByLowBits for a run long enough to be counted out on several threads.
void OrderLongRunByLowBits(std::vector<uint32_t>& order, size_t begin, size_t end, unsigned low, unsigned high,
                           std::vector<uint32_t>& scratch) {
    const size_t length = end - begin;
    uint32_t* run = order.data() + begin;
    for (unsigned shift = low; shift < high; shift += DIGIT_BITS) {
        if (scratch.size() < length) scratch.resize(length);
        const unsigned width = std::min(DIGIT_BITS, high - shift);
        if (CountOut(length, [run](size_t i) { return run[i]; }, shift, width, scratch.data()).empty()) continue;
        std::copy(scratch.begin(), scratch.begin() + length, run);
    }
}

// Runs longer than this are counted out by several threads, one after the other; all others
// are put in order side by side, each on one thread. Starting threads for a run costs about
// what one thread takes to put tens of thousands of records in order; and the room to count
// out in is then at most the longest run, or one such length a processor (4 bytes a record).
constexpr size_t LONG_RUN = 1 << 16;

// Puts every run [starts[d], starts[d + 1]) in order by the bits [low, high).
void OrderRunsByLowBits(std::vector<uint32_t>& order, const std::vector<size_t>& starts, unsigned low,
                        unsigned high) {
    if (low >= high) return;
    const size_t runs = starts.size() - 1;
    auto lengthOf = [&](size_t d) { return starts[d + 1] - starts[d]; };
    // Consecutive runs [first, second) of about RECORDS_A_PIECE records in all, or one longer.
    std::vector<std::pair<size_t, size_t>> pieces;
    for (size_t first = 0; first < runs;) {
        size_t last = first, records = 0;
        for (; last < runs && records < RECORDS_A_PIECE; ++last) records += lengthOf(last);
        pieces.emplace_back(first, last);
        first = last;
    }
    ParallelFor(pieces.size(), ComputeThreadCount(), [&](size_t p) {
        RunScratch scratch;
        for (size_t d = pieces[p].first; d < pieces[p].second; ++d) {
            if (lengthOf(d) <= LONG_RUN) OrderRunByLowBits(order, starts[d], starts[d + 1], low, high, scratch);
        }
    });
    std::vector<uint32_t> scratch;
    for (size_t d = 0; d < runs; ++d) {
        if (lengthOf(d) > LONG_RUN) OrderLongRunByLowBits(order, starts[d], starts[d + 1], low, high, scratch);
    }
}

}  // namespace

// Counted out first by the highest digit in which sizes differ, straight from discovery order,
// and then each run of one such digit by the digits below it: the room to count runs out in
// is that of the longest run of one top digit or of a few short ones, not of the whole order.
// Every pass is cut among threads: on one, the passes over a million records were a tenth of
// a second of a scan whose other threads waited.
std::vector<uint32_t> OrderBySize() {
    const size_t n = FileList.size();
    std::vector<uint32_t> order(n);
    const VaryingBits bits = BitsThatVary();
    if (bits.low == bits.high) {
        // All of one size: discovery order is size order, without counting anything out.
        for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
        return order;
    }
    const unsigned shift = std::max(bits.low, bits.high > DIGIT_BITS ? bits.high - DIGIT_BITS : 0u);
    const unsigned width = bits.high - shift;
    auto discovery = [](size_t i) { return static_cast<uint32_t>(i); };
    std::vector<size_t> starts = CountOut(n, discovery, shift, width, order.data());
    if (starts.empty()) {
        // One top digit (or none) for all: they stay in discovery order, to be ordered below it.
        for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
        starts = {0, n};
    }
    OrderRunsByLowBits(order, starts, bits.low, shift);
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

namespace {

// Runs this long are sorted by the digits of their fingerprints; shorter ones by comparison,
// which costs less than clearing the counters.
constexpr size_t RADIX_RUN = 256;
constexpr unsigned FINGERPRINT_BITS = 32;

bool InPositionOrder(const std::vector<Fingerprinted>& run) {
    for (size_t i = 1; i < run.size(); ++i) {
        if (run[i - 1].position > run[i].position) return false;
    }
    return true;
}

// Puts `run` in order of fingerprint, stably, the lowest digit first; `scratch` is room for
// the passes.
void OrderByFingerprintDigits(std::vector<Fingerprinted>& run, std::vector<Fingerprinted>& scratch) {
    constexpr unsigned PASSES = (FINGERPRINT_BITS + DIGIT_BITS - 1) / DIGIT_BITS;
    scratch.resize(run.size());
    // Every pass's counts in one look at the run: a pass does not change which digits it holds.
    std::vector<uint32_t> counts(PASSES * BUCKETS, 0);
    for (const Fingerprinted& record : run) {
        for (unsigned pass = 0; pass < PASSES; ++pass) {
            ++counts[pass * BUCKETS + Digit(record.fingerprint, pass * DIGIT_BITS, DIGIT_BITS)];
        }
    }
    for (unsigned pass = 0; pass < PASSES; ++pass) {
        const unsigned shift = pass * DIGIT_BITS;
        uint32_t* const next = counts.data() + pass * BUCKETS;
        // A digit that every fingerprint of the run shares changes nothing.
        if (next[Digit(run[0].fingerprint, shift, DIGIT_BITS)] == run.size()) continue;
        uint32_t start = 0;
        for (size_t d = 0; d < BUCKETS; ++d) start += std::exchange(next[d], start);
        for (const Fingerprinted& record : run) scratch[next[Digit(record.fingerprint, shift, DIGIT_BITS)]++] = record;
        run.swap(scratch);
    }
}

}  // namespace

// A run of one size is in position order already, as OrderBySize leaves it: a stable sort by
// fingerprint alone then gives the order of both, in a few passes where a comparison sort of a
// run of every file of one size took as long as the walk's own work on a tenth of them.
void SortByFingerprint(const std::vector<uint32_t>& order, size_t begin, size_t end, FingerprintOf fingerprint,
                       std::vector<Fingerprinted>& sorted) {
    sorted.clear();
    sorted.reserve(end - begin);
    for (size_t i = begin; i < end; ++i) sorted.push_back({FingerprintOfRecord(FileList[order[i]], fingerprint), order[i]});
    if (sorted.size() >= RADIX_RUN && InPositionOrder(sorted)) {
        std::vector<Fingerprinted> scratch;
        OrderByFingerprintDigits(sorted, scratch);
        return;
    }
    std::sort(sorted.begin(), sorted.end(), [](const Fingerprinted& a, const Fingerprinted& b) {
        return std::tie(a.fingerprint, a.position) < std::tie(b.fingerprint, b.position);
    });
}

void LetGoOfLongRun(std::vector<Fingerprinted>& sorted) {
    // Far longer than most runs, far shorter than LONG_RUN, which the counting out goes by.
    constexpr size_t MOST_ROOM_KEPT = 4096;
    if (sorted.capacity() > MOST_ROOM_KEPT) std::vector<Fingerprinted>().swap(sorted);
}
