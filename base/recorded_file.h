// Opening the file that a record describes, only while it is still that file: what the
// hashing pass, the comparison and the removal's second look all read through.
#ifndef SORVANE_BASE_RECORDED_FILE_H_
#define SORVANE_BASE_RECORDED_FILE_H_

#include <cstddef>

struct FileRecord;

// Every read of file contents asks for this much at a time, through one buffer per file.
constexpr size_t READ_CHUNK_SIZE = 65536;

// Opens the file of `record` for reading into `fd` if it is still the file the record
// describes (same identity, size and times). Returns 0, the errno of the open, or
// FILE_CHANGED_ERROR.
int OpenAsRecorded(const FileRecord& record, int& fd);

// 0 when the open file `fd` is still as `record` describes it; otherwise the errno of the
// status call or FILE_CHANGED_ERROR.
int CheckStillAsRecorded(int fd, const FileRecord& record);

#endif  // SORVANE_BASE_RECORDED_FILE_H_
