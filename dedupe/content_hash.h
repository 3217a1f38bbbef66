// The content hash: a file's bytes reduced to one 64-bit number, read in fixed chunks.
#ifndef SORVANE_DEDUPE_CONTENT_HASH_H_
#define SORVANE_DEDUPE_CONTENT_HASH_H_

#include <cstddef>
#include <cstdint>

#include "dedupe/hash_kernel.h"  // HASH_MULTIPLIER

struct FileRecord;
struct ListedEntry;

constexpr size_t READ_CHUNK_SIZE = 65536;
// How much of each size twin the hashing pass reads: files of equal size that differ here are
// told apart without reading the rest of them.
constexpr uint64_t HASH_PREFIX_SIZE = 4096;
constexpr uint64_t WHOLE_FILE = UINT64_MAX;

struct ContentHash {
    uint64_t value = 0;       // hash of every byte that was read
    int error = 0;            // 0 when the whole file was read and did not change
    unsigned long reads = 0;  // read calls made
};

// Hashes the first `length` bytes of the file of `record` (all of it, when it is shorter or
// `length` is WHOLE_FILE), reading in chunks of READ_CHUNK_SIZE through one buffer. The file
// must be the one the record describes (same identity, size and times) when
// it is opened and when it has been read, and give every byte asked for; otherwise `error`
// holds FILE_CHANGED_ERROR, or the errno of the open or read that failed, and `value` covers
// only what was read. An empty file hashes to 0 without a read.
ContentHash HashFileContents(const FileRecord& record, uint64_t length = WHOLE_FILE);

// A WhileFileOpen for the walk: puts the hash of the first HASH_PREFIX_SIZE bytes of a file just
// listed into entry.prefixHash when they are all in memory already, as HashFileContents would
// give it; otherwise it stays 0. The walk holds every file open anyway, so a warm tree is
// hashed without opening its files again. Waiting for a device would hold up the walk, though:
// the hashing pass reads what is left on many threads at once.
void HashPrefixIfInMemory(int fd, ListedEntry& entry);

// True when the hashing pass must still read the prefix of `record`: the walk did not. A file
// whose prefix hashes to 0 is read again, which gives the same.
bool PrefixUnread(const FileRecord& record);

// Opens the file of `record` for reading into `fd` if it is still the file the record
// describes (same identity, size and times). Returns 0, the errno of the open, or
// FILE_CHANGED_ERROR.
int OpenAsRecorded(const FileRecord& record, int& fd);

// 0 when the open file `fd` is still as `record` describes it; otherwise the errno of the
// status call or FILE_CHANGED_ERROR.
int CheckStillAsRecorded(int fd, const FileRecord& record);

// A readError for a file whose size read 0 but which held bytes when it was read, as files of
// pseudo and some user-space file systems do. Distinct from every errno value and from
// FILE_CHANGED_ERROR.
constexpr int SIZE_UNTOLD_ERROR = -2;

// Names the file of `record` and its readError on standard error, saying it is left out.
void LogReadFailure(const FileRecord& record);

#endif  // SORVANE_DEDUPE_CONTENT_HASH_H_
