// Opening the file that a record describes, only while it is still that file: what the
// hashing pass, the comparison and the removal's second look all read through.
#ifndef SORVANE_BASE_RECORDED_FILE_H_
#define SORVANE_BASE_RECORDED_FILE_H_

#include <cstddef>
#include <cstdint>
#include <functional>

struct FileRecord;

// Every read of file contents asks for this much at a time, through one buffer per file.
constexpr size_t READ_CHUNK_SIZE = 65536;

// Opens the file of `record` for reading into `fd` if it is still the file the record
// describes (same identity, size and times), as the opened descriptor itself tells. Returns 0,
// the errno of the open, FILE_REPLACED_ERROR when the open led to another file than the one
// its path located (OpenForReading), or FILE_CHANGED_ERROR.
[[nodiscard]] int OpenAsRecorded(const FileRecord& record, int& fd);

// 0 when the open file `fd` is still as `record` describes it; otherwise the errno of the
// status call or FILE_CHANGED_ERROR.
[[nodiscard]] int CheckStillAsRecorded(int fd, const FileRecord& record);

// Fills `length` bytes at `offset` of the open file `fd` into `buffer`, however many reads that
// takes, and adds the reads made to `reads`. Returns 0, the errno of the read that failed, or,
// when the file ends first, FILE_CHANGED_ERROR if its status shows it shrank and
// SIZE_OVERSTATED_ERROR if its status still gives a size beyond where it ended.
[[nodiscard]] int ReadFully(int fd, unsigned char* buffer, size_t length, uint64_t offset, unsigned long& reads);

// What ReadRecordedFile hands each chunk to, in file order.
using ChunkTaker = std::function<void(const unsigned char* bytes, size_t length)>;

// The one loop that reads a file from its start: opens the file of `record` as recorded, reads
// its first `length` bytes (all of it when it is shorter) through one buffer in chunks of
// READ_CHUNK_SIZE, the last one shorter, hands each to `take`, and checks after the last that
// the file is still as recorded. Never reads past the recorded size: bytes appended since are
// not the content that was found, and the status check catches them. Adds the read calls made
// to `reads`; an empty file takes none. Returns 0, or the errno of the open, read or status
// call that failed, or FILE_CHANGED_ERROR; `take` has then seen only some of the chunks.
[[nodiscard]] int ReadRecordedFile(const FileRecord& record, uint64_t length, const ChunkTaker& take, unsigned long& reads);

#endif  // SORVANE_BASE_RECORDED_FILE_H_
