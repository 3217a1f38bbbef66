/*
 * Computes two polynomial hashes of the same bytes modulo 2^61 - 1, each at its own random point
 * drawn once per process, so values can be compared only within one run of the program. Data may
 * come in several calls: cuts at multiples of 4 bytes leave the result as it is, others change it.
 */
#include "dedupe/keyed_hash.h"

#include <cstring>
#include <random>
#include <tuple>

namespace {

constexpr uint64_t PRIME = (uint64_t{1} << 61) - 1;

// 2^61 is 1 modulo PRIME, so the bits from 61 up are simply added to the low ones. One subtraction
// suffices only while the sum is below 2 * PRIME: PRIME and 5 give 5.
uint64_t Reduce(uint64_t low61, uint64_t high) {
    uint64_t sum = low61 + high;
    return sum >= PRIME ? sum - PRIME : sum;
}

// a * b mod 2^61 - 1, for a and b below it.
uint64_t MultiplyMod(uint64_t a, uint64_t b) {
#ifdef __SIZEOF_INT128__
    const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
    return Reduce(static_cast<uint64_t>(product) & PRIME, static_cast<uint64_t>(product >> 61));
#else
    const uint64_t aLow = a & 0xffffffffu, aHigh = a >> 32, bLow = b & 0xffffffffu, bHigh = b >> 32;
    const uint64_t low = aLow * bLow, middle1 = aLow * bHigh, middle2 = aHigh * bLow, high = aHigh * bHigh;
    const uint64_t middle = (low >> 32) + (middle1 & 0xffffffffu) + (middle2 & 0xffffffffu);
    const uint64_t productLow = (middle << 32) | (low & 0xffffffffu);
    const uint64_t productHigh = high + (middle1 >> 32) + (middle2 >> 32) + (middle >> 32);
    // Factors below 2^61 keep productHigh below 2^58, so the shift by 3 loses no bits.
    return Reduce(productLow & PRIME, (productLow >> 61) | (productHigh << 3));
#endif
}

uint64_t AddMod(uint64_t a, uint64_t b) { return Reduce(a, b); }

// Square and multiply: for exponent 4 the base is squared twice before it enters the result.
// Exponent 0 gives 1.
uint64_t PowerMod(uint64_t base, uint64_t exponent) {
    uint64_t result = 1;
    for (; exponent > 0; exponent >>= 1) {
        if (exponent & 1) result = MultiplyMod(result, base);
        base = MultiplyMod(base, base);
    }
    return result;
}

struct Key {
    uint64_t point;
    uint64_t point4;  // point^4, the step of each of four interleaved lanes
};

Key RandomKey(std::random_device& source) {
    // Point 0 would keep only the last word and point 1 would add words up regardless of their
    // order, so both are drawn again.
    uint64_t point = 0;
    while (point < 2 || point >= PRIME) point = (static_cast<uint64_t>(source()) << 32 | source()) & PRIME;
    return {point, PowerMod(point, 4)};
}

struct Keys {
    Key first, second;
};

const Keys& RunKeys() {
    static const Keys keys = [] {
        std::random_device source;
        const Key first = RandomKey(source);
        return Keys{first, RandomKey(source)};
    }();
    return keys;
}

uint32_t Word(const unsigned char* bytes) {
    uint32_t word;
    std::memcpy(&word, bytes, sizeof word);
    return word;
}

// The polynomial's value over the 16-byte blocks of `bytes`: four lanes of every fourth word,
// so that four multiplications are under way at once, recombined into one polynomial.
uint64_t Blocks(uint64_t hash, const Key& key, const unsigned char* bytes, size_t blocks) {
    uint64_t lane[4] = {0, 0, 0, 0};
    for (size_t b = 0; b < blocks; ++b, bytes += 16) {
        for (int k = 0; k < 4; ++k) lane[k] = AddMod(MultiplyMod(lane[k], key.point4), Word(bytes + 4 * k));
    }
    uint64_t combined = 0;
    // Horner's rule again: lane 0 ends up times point^3 and lane 3 times 1, as if the words had
    // been taken one by one.
    for (int k = 0; k < 4; ++k) combined = AddMod(MultiplyMod(combined, key.point), lane[k]);
    // Moves the earlier hash past the 4 * blocks new words; with no blocks it stays unchanged.
    return AddMod(MultiplyMod(hash, PowerMod(key.point4, blocks)), combined);
}

uint64_t Extend(uint64_t hash, const Key& key, const unsigned char* bytes, size_t length) {
    const size_t blocks = length / 16;
    hash = Blocks(hash, key, bytes, blocks);
    size_t at = blocks * 16;
    for (; at + 4 <= length; at += 4) hash = AddMod(MultiplyMod(hash, key.point), Word(bytes + at));
    if (at < length) {
        // The last few bytes, marked with their count so that no padding reads as data.
        uint64_t word = uint64_t{length - at} << 32;
        // The lone byte 0x41 becomes 0x100000041, and 0x41 0x00 becomes 0x200000041; a full word
        // stays below 2^32 and so equals neither.
        for (size_t i = at; i < length; ++i) word |= uint64_t{bytes[i]} << (8 * (i - at));
        hash = AddMod(MultiplyMod(hash, key.point), word);
    }
    return hash;
}

}  // namespace

void ExtendKeyedHash(KeyedHash& hash, const unsigned char* bytes, size_t length) {
    const Keys& keys = RunKeys();
    hash.first = Extend(hash.first, keys.first, bytes, length);
    hash.second = Extend(hash.second, keys.second, bytes, length);
}

bool operator==(const KeyedHash& a, const KeyedHash& b) { return a.first == b.first && a.second == b.second; }

bool operator<(const KeyedHash& a, const KeyedHash& b) {
    return std::tie(a.first, a.second) < std::tie(b.first, b.second);
}
