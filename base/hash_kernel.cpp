// The definition is a serial chain of one multiply per byte. In closed form a run of bytes
// x0 .. x(n-1) adds x0*255^(n-1) + ... + x(n-1) to hash*255^n, so the run can be cut into
// independent pieces that are combined at the end. Each 8 bytes are first folded exactly
// (two bytes fit 16 bits, four fit 32, eight fit 64) and independent lanes then take one
// 64-bit multiply per 8 bytes.
#include "base/hash_kernel.h"

#include <cstring>


#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define SORVANE_HAVE_X86 1
#endif

namespace {

constexpr uint64_t PowerOfMultiplier(unsigned exponent) {
    uint64_t result = 1;
    for (unsigned i = 0; i < exponent; ++i) result *= HASH_MULTIPLIER;
    return result;
}

constexpr unsigned LANES = 4;             // 8-byte pieces per 32-byte step
constexpr unsigned STREAMS = 4;           // independent 32-byte steps per round
constexpr size_t ROUND_BYTES = 32 * STREAMS;
constexpr uint64_t P4 = PowerOfMultiplier(4);
constexpr uint64_t P8 = PowerOfMultiplier(8);
constexpr uint64_t P_ROUND = PowerOfMultiplier(ROUND_BYTES);

// Eight bytes as one base-255 number, exact: it stays below 2^64.
inline uint64_t FoldEight(const unsigned char* b) {
    const uint32_t hiQuad = ((b[0] * 255u + b[1]) * 65025u) + (b[2] * 255u + b[3]);
    const uint32_t loQuad = ((b[4] * 255u + b[5]) * 65025u) + (b[6] * 255u + b[7]);
    return static_cast<uint64_t>(hiQuad) * P4 + loQuad;
}

// Combines the lanes of all streams, each lane holding the sum over rounds of one 8-byte
// position of the round, and the hash from before the rounds.
uint64_t CombineLanes(uint64_t hash, const uint64_t lanes[STREAMS][LANES], size_t rounds) {
    uint64_t scale = 1;
    for (size_t i = 0; i < rounds; ++i) scale *= P_ROUND;
    uint64_t result = hash * scale;
    uint64_t weight = 1;  // 255^(8 * (pieces after this one in the round))
    for (int s = STREAMS - 1; s >= 0; --s) {
        for (int k = LANES - 1; k >= 0; --k) {
            result += lanes[s][k] * weight;
            weight *= P8;
        }
    }
    return result;
}

uint64_t PortableRounds(uint64_t hash, const unsigned char* bytes, size_t rounds) {
    uint64_t lanes[STREAMS][LANES] = {};
    for (size_t r = 0; r < rounds; ++r, bytes += ROUND_BYTES) {
        for (unsigned s = 0; s < STREAMS; ++s) {
            for (unsigned k = 0; k < LANES; ++k) {
                lanes[s][k] = lanes[s][k] * P_ROUND + FoldEight(bytes + 32 * s + 8 * k);
            }
        }
    }
    return CombineLanes(hash, lanes, rounds);
}

#ifdef SORVANE_HAVE_X86

__attribute__((target("avx2"))) inline __m256i MultiplyLanes(__m256i a, uint64_t constant) {
    const __m256i lo = _mm256_set1_epi64x(static_cast<int64_t>(constant & 0xffffffffu));
    const __m256i hi = _mm256_set1_epi64x(static_cast<int64_t>(constant >> 32));
    const __m256i low = _mm256_mul_epu32(a, lo);
    const __m256i cross = _mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(a, 32), lo),
                                           _mm256_mul_epu32(a, hi));
    return _mm256_add_epi64(low, _mm256_slli_epi64(cross, 32));
}

// 32 bytes to four exact 8-byte values. Memory order is little-endian, so the earlier byte
// or group is always the lower half of the wider lane.
__attribute__((target("avx2"))) inline __m256i FoldVector(__m256i v) {
    const __m256i lowByte = _mm256_and_si256(v, _mm256_set1_epi16(0x00ff));
    const __m256i pairs = _mm256_add_epi16(
        _mm256_sub_epi16(_mm256_slli_epi16(lowByte, 8), lowByte), _mm256_srli_epi16(v, 8));
    const __m256i lowPair = _mm256_and_si256(pairs, _mm256_set1_epi32(0xffff));
    const __m256i quads = _mm256_add_epi32(_mm256_mullo_epi32(lowPair, _mm256_set1_epi32(65025)),
                                           _mm256_srli_epi32(pairs, 16));
    return _mm256_add_epi64(_mm256_mul_epu32(quads, _mm256_set1_epi64x(P4)),
                            _mm256_srli_epi64(quads, 32));
}

__attribute__((target("avx2"))) uint64_t Avx2Rounds(uint64_t hash, const unsigned char* bytes,
                                                    size_t rounds) {
    __m256i acc[STREAMS];
    for (unsigned s = 0; s < STREAMS; ++s) acc[s] = _mm256_setzero_si256();
    for (size_t r = 0; r < rounds; ++r, bytes += ROUND_BYTES) {
        for (unsigned s = 0; s < STREAMS; ++s) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + 32 * s));
            acc[s] = _mm256_add_epi64(MultiplyLanes(acc[s], P_ROUND), FoldVector(v));
        }
    }
    uint64_t lanes[STREAMS][LANES];
    for (unsigned s = 0; s < STREAMS; ++s) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes[s]), acc[s]);
    }
    return CombineLanes(hash, lanes, rounds);
}

bool DetectAvx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

#endif  // SORVANE_HAVE_X86

}  // namespace

uint64_t ExtendHashPlain(uint64_t hash, const unsigned char* bytes, size_t length) {
    for (size_t i = 0; i < length; ++i) hash = hash * HASH_MULTIPLIER + bytes[i];
    return hash;
}

uint64_t ExtendHashPortable(uint64_t hash, const unsigned char* bytes, size_t length) {
    const size_t rounds = length / ROUND_BYTES;
    hash = PortableRounds(hash, bytes, rounds);
    const size_t done = rounds * ROUND_BYTES;
    return ExtendHashPlain(hash, bytes + done, length - done);
}

bool HashKernelUsesAvx2() {
#ifdef SORVANE_HAVE_X86
    // Set by the first thread that hashes, while the language holds the others back.
    static const bool avx2 = DetectAvx2();
    return avx2;
#else
    return false;
#endif
}

uint64_t ExtendHash(uint64_t hash, const unsigned char* bytes, size_t length) {
#ifdef SORVANE_HAVE_X86
    if (HashKernelUsesAvx2()) {
        const size_t rounds = length / ROUND_BYTES;
        hash = Avx2Rounds(hash, bytes, rounds);
        const size_t done = rounds * ROUND_BYTES;
        return ExtendHashPlain(hash, bytes + done, length - done);
    }
#endif
    return ExtendHashPortable(hash, bytes, length);
}
