// The prefix hash: the content hash of a file's first bytes, which the walk takes while it
// holds a file open and the hashing pass takes of the rest. Both give the same value.
#ifndef SORVANE_BASE_PREFIX_HASH_H_
#define SORVANE_BASE_PREFIX_HASH_H_

#include <cstdint>

struct ListedEntry;

// How much of each size twin the hashing pass reads: files of equal size that differ here are
// told apart without reading the rest of them.
constexpr uint64_t HASH_PREFIX_SIZE = 4096;

// A WhileFileOpen for the walk: puts the hash of the first HASH_PREFIX_SIZE bytes of a file just
// listed into entry.prefixHash when they are all in memory already, as HashFileContents would
// give it; otherwise it stays 0. The walk holds every file open anyway, so a warm tree is
// hashed without opening its files again. Waiting for a device would hold up the walk, though:
// the hashing pass reads what is left on many threads at once.
void HashPrefixIfInMemory(int fd, ListedEntry& entry);

#endif  // SORVANE_BASE_PREFIX_HASH_H_
