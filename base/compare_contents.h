// The one place where file contents are compared: byte for byte, side by side, and for groups
// too large to hold open at once, first by a keyed hash that nobody can make collide.
#ifndef SORVANE_BASE_COMPARE_CONTENTS_H_
#define SORVANE_BASE_COMPARE_CONTENTS_H_

#include <cstddef>
#include <cstdint>
#include <vector>

struct FileRecord;

// Most files that one group holds open at once.
constexpr size_t MAX_OPEN_PER_GROUP = 32;

// A class of files still alike RANGES_AFTER bytes into them, with at least RANGES_AT_LEAST of
// each left and all of it in memory, is compared from there on range by range, each range on
// a thread of its own: ranges of at least RANGE_AT_LEAST bytes, in whole read chunks, about
// two for each thread.
constexpr uint64_t RANGES_AFTER = 1 << 20;
constexpr uint64_t RANGES_AT_LEAST = 8 << 20;
constexpr uint64_t RANGE_AT_LEAST = 4 << 20;

// Splits `members` into classes of identical content: classes[k] lists the indices into
// `members` of one content, in increasing order, and only classes of two or more are
// returned. Every file must be the one its record describes (identity, size and times) when
// it is opened and when it has been read, and give exactly its recorded size; a record that
// does not is in no class, with its readError set, and its file is closed at once.
//
// Up to `openAtOnce` members are read side by side, each once, and a file stops being read as
// soon as its bytes differ from those of every other file. A larger group is first split by
// the keyed hash of each member's whole content (each read once, several at a time, within
// `openAtOnce` open files); each run of
// equal keyed hashes is then confirmed byte for byte against its first member, in batches of
// up to `openAtOnce` - 1, so that this first member is read once per batch. Either way the
// bytes read grow with the group's size, never with its square. Files of size 0 are each
// opened and read once, a few at a time: one that holds bytes after all (a pseudo file) is in
// no class, with readError SIZE_UNTOLD_ERROR.
// REQUIRES: all records have the same size; openAtOnce >= 2.
std::vector<std::vector<size_t>> PartitionByContent(const std::vector<FileRecord*>& members, size_t openAtOnce);

// Compares the open files `a` and `b` byte for byte over their first `size` bytes: 0 when they
// are the same, FILE_CHANGED_ERROR when they are not or one ends first, or the errno of the
// read that failed. For files whose size the caller has checked, and held so that it stays;
// reads through the buffers PartitionByContent keeps.
int CompareOpenFiles(int a, int b, uint64_t size);

// Frees the read buffers that PartitionByContent keeps on every thread for its next call.
// REQUIRES: no other thread that called PartitionByContent still runs.
void LetGoOfReadBuffers();

#endif  // SORVANE_BASE_COMPARE_CONTENTS_H_
