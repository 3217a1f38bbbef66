#include "base/keyed_hash.h"

#include <cstring>
#include <random>

namespace {

constexpr uint64_t PRIME = (uint64_t{1} << 61) - 1;
constexpr size_t LANES = 8;
constexpr size_t BLOCK = 4 * LANES;

// Values are kept below 2^62, congruent to what they stand for: one fold of the product is
// enough for that, and the one exact reduction waits until the end of each piece.
uint64_t Fold(uint64_t value) { return (value & PRIME) + (value >> 61); }

uint64_t Canonical(uint64_t value) {
    value = Fold(value);
    return value >= PRIME ? value - PRIME : value;
}

// a * b, folded below 2^62, for a below 2^63 and b below 2^61.
uint64_t MultiplyMod(uint64_t a, uint64_t b) {
#ifdef __SIZEOF_INT128__
    const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
    return Fold((static_cast<uint64_t>(product) & PRIME) + static_cast<uint64_t>(product >> 61));
#else
    const uint64_t aLow = a & 0xffffffffu, aHigh = a >> 32, bLow = b & 0xffffffffu, bHigh = b >> 32;
    const uint64_t low = aLow * bLow, middle1 = aLow * bHigh, middle2 = aHigh * bLow, high = aHigh * bHigh;
    const uint64_t middle = (low >> 32) + (middle1 & 0xffffffffu) + (middle2 & 0xffffffffu);
    const uint64_t productLow = (middle << 32) | (low & 0xffffffffu);
    const uint64_t productHigh = high + (middle1 >> 32) + (middle2 >> 32) + (middle >> 32);
    return Fold((productLow & PRIME) + ((productLow >> 61) | (productHigh << 3)));
#endif
}

// a + b, not reduced, for a below 2^62 and b below 2^34: the sum stays below 2^63, which is
// all that MultiplyMod and Fold need.
uint64_t AddUnreduced(uint64_t a, uint64_t b) { return a + b; }

uint64_t PowerMod(uint64_t base, uint64_t exponent) {
    uint64_t result = 1;
    for (; exponent > 0; exponent >>= 1) {
        if (exponent & 1) result = Canonical(MultiplyMod(result, base));
        base = Canonical(MultiplyMod(base, base));
    }
    return result;
}

struct Key {
    uint64_t point;
    uint64_t pointLanes;  // point^LANES, the step of each interleaved lane
};

Key RandomKey(std::random_device& source) {
    uint64_t point = 0;
    while (point < 2 || point >= PRIME) point = (static_cast<uint64_t>(source()) << 32 | source()) & PRIME;
    return {point, PowerMod(point, LANES)};
}

// Chosen once per run, by whichever reading thread needs it first; the language makes the
// others wait for it, and it is only read after.
const Key& RunKey() {
    static const Key key = [] {
        std::random_device source;
        return RandomKey(source);
    }();
    return key;
}

uint32_t Word(const unsigned char* bytes) {
    uint32_t word;
    std::memcpy(&word, bytes, sizeof word);
    return word;
}

// The polynomial's value over the blocks of `bytes`: LANES lanes of every LANES-th word, so
// that that many multiplications are under way at once, recombined into one polynomial.
uint64_t Blocks(uint64_t hash, const Key& key, const unsigned char* bytes, size_t blocks) {
    uint64_t lane[LANES] = {};
    for (size_t b = 0; b < blocks; ++b, bytes += BLOCK) {
        for (size_t k = 0; k < LANES; ++k) lane[k] = AddUnreduced(MultiplyMod(lane[k], key.pointLanes), Word(bytes + 4 * k));
    }
    uint64_t combined = 0;
    for (size_t k = 0; k < LANES; ++k) combined = Fold(AddUnreduced(MultiplyMod(combined, key.point), lane[k]));
    return Fold(AddUnreduced(MultiplyMod(hash, PowerMod(key.pointLanes, blocks)), combined));
}

uint64_t Extend(uint64_t hash, const Key& key, const unsigned char* bytes, size_t length) {
    const size_t blocks = length / BLOCK;
    hash = Blocks(hash, key, bytes, blocks);
    size_t at = blocks * BLOCK;
    for (; at + 4 <= length; at += 4) hash = AddUnreduced(MultiplyMod(hash, key.point), Word(bytes + at));
    if (at < length) {
        // The last few bytes, marked with their count so that no padding reads as data.
        uint64_t word = uint64_t{length - at} << 32;
        for (size_t i = at; i < length; ++i) word |= uint64_t{bytes[i]} << (8 * (i - at));
        hash = AddUnreduced(MultiplyMod(hash, key.point), word);
    }
    return Canonical(hash);
}

}  // namespace

void ExtendKeyedHash(KeyedHash& hash, const unsigned char* bytes, size_t length) {
    hash.value = Extend(hash.value, RunKey(), bytes, length);
}
