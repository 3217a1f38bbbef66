// The prefix hash: the content hash of a file's first bytes, which the walk takes while it
// holds a file open and the hashing pass takes of the rest. Both give the same value.
#ifndef SORVANE_BASE_PREFIX_HASH_H_
#define SORVANE_BASE_PREFIX_HASH_H_

#include <cstddef>
#include <cstdint>

struct ListedEntry;

// How much of each size twin the hashing pass reads: files of equal size that differ here are
// told apart without reading the rest of them. The walk reads as much of every file
// (FIRST_BYTES_READ).
constexpr uint64_t HASH_PREFIX_SIZE = 4096;

// A WithFirstBytes for the walk: puts the hash of a file's first bytes, all of them up to
// HASH_PREFIX_SIZE, into entry.prefixHash, as HashFileContents would give it; a file whose
// first bytes were not in memory keeps 0. The walk holds every file open anyway, so a warm
// tree is hashed without opening its files again. Waiting for a device would hold up the walk,
// though: the hashing pass reads what is left on many threads at once, but for the size twins
// that a walk of a cold disk reads as it lists (ListDirectory's waitForSeenSizes).
void HashFirstBytes(ListedEntry& entry, const unsigned char* bytes, size_t count);

#endif  // SORVANE_BASE_PREFIX_HASH_H_
