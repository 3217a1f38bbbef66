// A least-significant-digit radix sort: the size filter and the pairing must stay linear in
// the number of files, and a comparison sort of a million records is not.
#include "dedupe/grouping.h"

#include <utility>

#include "app/scan_state.h"

namespace {

constexpr unsigned DIGIT_BITS = 8;
constexpr unsigned DIGITS = 64 / DIGIT_BITS;
constexpr unsigned BUCKETS = 1u << DIGIT_BITS;

struct Keyed {
    uint64_t key;
    uint32_t position;
};

unsigned Digit(uint64_t key, unsigned d) {
    return static_cast<unsigned>(key >> (d * DIGIT_BITS)) & (BUCKETS - 1);
}

}  // namespace

std::vector<uint32_t> OrderBySize(const std::deque<FileRecord>& records) {
    const size_t n = records.size();
    std::vector<Keyed> items(n), scratch(n);
    std::vector<size_t> counts(DIGITS * BUCKETS, 0);
    for (size_t i = 0; i < n; ++i) {
        items[i] = {records[i].size, static_cast<uint32_t>(i)};
        for (unsigned d = 0; d < DIGITS; ++d) ++counts[d * BUCKETS + Digit(items[i].key, d)];
    }
    for (unsigned d = 0; d < DIGITS; ++d) {
        size_t* bucket = &counts[d * BUCKETS];
        // A digit that every key shares (the high bytes of small sizes) changes nothing.
        if (n == 0 || bucket[Digit(items[0].key, d)] == n) continue;
        size_t start = 0;
        for (unsigned b = 0; b < BUCKETS; ++b) start += std::exchange(bucket[b], start);
        for (const Keyed& item : items) scratch[bucket[Digit(item.key, d)]++] = item;
        items.swap(scratch);
    }
    std::vector<uint32_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = items[i].position;
    return order;
}

size_t EndOfSizeRun(const std::deque<FileRecord>& records, const std::vector<uint32_t>& order,
                    size_t begin) {
    size_t end = begin + 1;
    while (end < order.size() && records[order[end]].size == records[order[begin]].size) ++end;
    return end;
}
