// A keyed hash of file contents that nobody can make collide on purpose: a polynomial over the
// prime field 2^61 - 1, evaluated at a secret point chosen at random for each run. Two
// different contents of n 4-byte words hash alike with a probability below n / 2^61 (2^-43
// for files of 1 MiB), whatever the contents. A collision costs only time: every group it
// leaves together is still compared byte for byte.
#ifndef SORVANE_BASE_KEYED_HASH_H_
#define SORVANE_BASE_KEYED_HASH_H_

#include <cstddef>
#include <cstdint>

struct KeyedHash {
    uint64_t value = 0;
};

// Feeds `length` bytes into `hash`. Contents are fed in the same pieces for files of one size
// (READ_CHUNK_SIZE at a time); every piece but the last is a multiple of 32 bytes long.
void ExtendKeyedHash(KeyedHash& hash, const unsigned char* bytes, size_t length);

#endif  // SORVANE_BASE_KEYED_HASH_H_
