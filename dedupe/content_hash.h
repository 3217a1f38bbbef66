// The content hash: a file's bytes reduced to one 64-bit number, read in fixed chunks.
#ifndef SORVANE_DEDUPE_CONTENT_HASH_H_
#define SORVANE_DEDUPE_CONTENT_HASH_H_

#include <cstddef>
#include <cstdint>


struct FileRecord;

constexpr uint64_t HASH_MULTIPLIER = 255;
constexpr size_t READ_CHUNK_SIZE = 65536;

struct ContentHash {
    uint64_t value = 0;       // hash of every byte that was read
    int error = 0;            // 0 when the whole file was read and did not change
    unsigned long reads = 0;  // read calls made
};

// Hashes the file of `record` from its first byte to its last, reading it in chunks of
// READ_CHUNK_SIZE through one buffer. The file must be the one the record describes (same
// device, inode, size and modification time) when it is opened and when it has been read,
// and give exactly record.size bytes; otherwise `error` holds FILE_CHANGED_ERROR, or the
// errno of the open or read that failed, and `value` covers only what was read. An empty file
// hashes to 0 without a read.
ContentHash HashFileContents(const FileRecord& record);

// Names the file of `record` and its readError on standard error, saying it is left out.
void LogReadFailure(const FileRecord& record);

#endif  // SORVANE_DEDUPE_CONTENT_HASH_H_
