// The content hash: a file's bytes reduced to one 64-bit number, read in fixed chunks.
#ifndef SORVANE_DEDUPE_CONTENT_HASH_H_
#define SORVANE_DEDUPE_CONTENT_HASH_H_

#include <cstddef>
#include <cstdint>

#include "base/prefix_hash.h"    // HASH_PREFIX_SIZE
#include "base/recorded_file.h"  // READ_CHUNK_SIZE

struct FileRecord;

constexpr uint64_t WHOLE_FILE = UINT64_MAX;

struct ContentHash {
    uint64_t value = 0;       // hash of every byte that was read
    unsigned long reads = 0;  // read calls made
};

// Hashes the first `length` bytes of the file of `record` (all of it, when it is shorter or
// `length` is WHOLE_FILE) into `hash`, reading in chunks of READ_CHUNK_SIZE through one
// buffer. The file must be the one the record describes (same identity, size and times) when
// it is opened and when it has been read, and give every byte asked for. Returns 0, or
// FILE_CHANGED_ERROR, or the errno of the open or read that failed; `hash.value` then covers
// only part of the file. An empty file hashes to 0 without a read.
[[nodiscard]] int HashFileContents(const FileRecord& record, ContentHash& hash, uint64_t length = WHOLE_FILE);

// True when the hashing pass must still read the prefix of `record`: the walk did not. A file
// whose prefix hashes to 0 is read again, which gives the same.
bool PrefixUnread(const FileRecord& record);

// Names the file of `record` and its readError on standard error, saying it is left out.
void LogReadFailure(const FileRecord& record);

#endif  // SORVANE_DEDUPE_CONTENT_HASH_H_
