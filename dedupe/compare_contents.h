// Byte-for-byte confirmation of files that the hash says may be equal.
#ifndef SORVANE_DEDUPE_COMPARE_CONTENTS_H_
#define SORVANE_DEDUPE_COMPARE_CONTENTS_H_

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

#endif  // SORVANE_DEDUPE_COMPARE_CONTENTS_H_
