// Byte-for-byte confirmation of files that the hash says may be equal.
#ifndef SORVANE_DEDUPE_COMPARE_CONTENTS_H_
#define SORVANE_DEDUPE_COMPARE_CONTENTS_H_

#include <cstddef>
#include <vector>

struct FileRecord;

enum class Comparison { Same, Different, Failed };

// Reads `kept` once and every candidate once, side by side from the first byte to the last,
// and sets results[i] to whether candidates[i] holds exactly the bytes of `kept`. Every file
// must still be the one its record describes and give exactly its recorded size; a
// candidate that does not is Failed, with its readError set. Returns false, with kept's
// readError set and `results` meaningless, when `kept` itself cannot be read that way.
// REQUIRES: all records have the same size.
bool CompareWithKept(FileRecord& kept, const std::vector<FileRecord*>& candidates,
                     std::vector<Comparison>& results);

// Most files that a group can hold open at once for PartitionByContent.
constexpr size_t MAX_OPEN_PER_GROUP = 32;

// Reads every record of `members` once, side by side from the first byte, and splits them
// into classes of identical content: classes[k] lists the indices into `members` of one
// content, in the order of `members`, and only classes of two or more are returned. A file
// stops being read as soon as its bytes differ from those of every other file. A record that
// cannot be read as recorded is in no class, with its readError set.
// REQUIRES: all records have the same size, and there are at most MAX_OPEN_PER_GROUP.
std::vector<std::vector<size_t>> PartitionByContent(const std::vector<FileRecord*>& members);

#endif  // SORVANE_DEDUPE_COMPARE_CONTENTS_H_
