// The arithmetic of the content hash: h = h * HASH_MULTIPLIER + byte for every byte, modulo
// 2^64. Exposed on its own so that the fast form can be checked against the definition.
#ifndef SORVANE_BASE_HASH_KERNEL_H_
#define SORVANE_BASE_HASH_KERNEL_H_

#include <cstddef>
#include <cstdint>

// The factor applied to the running hash before each byte is added. 255, not 256: a byte can
// be 255, so different contents can hash alike, and the hash alone never settles anything.
constexpr uint64_t HASH_MULTIPLIER = 255;

// Feeds `length` bytes into `hash` and returns the result, choosing the fastest code the
// processor supports; every choice gives the same value.
uint64_t ExtendHash(uint64_t hash, const unsigned char* bytes, size_t length);

// The same, one multiply per byte, in the order of the definition.
uint64_t ExtendHashPlain(uint64_t hash, const unsigned char* bytes, size_t length);

// The same without vector instructions; exposed for tests and benchmarks.
uint64_t ExtendHashPortable(uint64_t hash, const unsigned char* bytes, size_t length);

// True when ExtendHash uses the AVX2 code on this processor.
bool HashKernelUsesAvx2();

#endif  // SORVANE_BASE_HASH_KERNEL_H_
