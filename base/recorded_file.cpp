#include "base/recorded_file.h"

#include <algorithm>
#include <memory>

#include "base/platform/platform.h"
#include "base/scan_state.h"

namespace {

// A file that is read past a few chunks is read to its end; telling the system so lets it
// read ahead further.
constexpr uint64_t SEQUENTIAL_HINT_SIZE = 4 * READ_CHUNK_SIZE;

// A file that ends before its size either shrank, which its status then shows, or never held
// that many bytes: a pseudo file whose size is a round figure, not its content's.
int WhyItEndedAt(int fd, uint64_t end) {
    FileStatus status;
    if (StatOpenFile(fd, status) != 0 || status.size <= end) return FILE_CHANGED_ERROR;
    return SIZE_OVERSTATED_ERROR;
}

}  // namespace

int OpenAsRecorded(const FileRecord& record, int& fd) {
    FileStatus status;
    int opened = -1;
    const int error = OpenForReading(PathOf(record), status, opened);
    if (error != 0) return error;
    if (!StillAsRecorded(record, status)) {
        CloseFile(opened);
        return FILE_CHANGED_ERROR;
    }
    fd = opened;
    return 0;
}

int CheckStillAsRecorded(int fd, const FileRecord& record) {
    FileStatus status;
    const int error = StatOpenFile(fd, status);
    if (error != 0) return error;
    return StillAsRecorded(record, status) ? 0 : FILE_CHANGED_ERROR;
}

int ReadFully(int fd, unsigned char* buffer, size_t length, uint64_t offset, unsigned long& reads) {
    size_t done = 0;
    while (done < length) {
        size_t count = 0;
        const int error = ReadAt(fd, buffer + done, length - done, offset + done, count);
        ++reads;
        if (error != 0) return error;
        if (count == 0) return WhyItEndedAt(fd, offset + done);
        done += count;
    }
    return 0;
}

int ReadRecordedFile(const FileRecord& record, uint64_t length, const ChunkTaker& take, unsigned long& reads) {
    int fd = -1;
    int error = OpenAsRecorded(record, fd);
    if (error != 0) return error;
    const uint64_t end = std::min(length, record.size);
    if (end >= SEQUENTIAL_HINT_SIZE) AdviseSequential(fd);
    // No larger than what is read: most files are small, and a prefix is 4 KiB.
    const size_t bufferSize = static_cast<size_t>(std::max<uint64_t>(1, std::min<uint64_t>(READ_CHUNK_SIZE, end)));
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[bufferSize]);
    for (uint64_t offset = 0; offset < end && error == 0; offset += READ_CHUNK_SIZE) {
        const size_t chunk = static_cast<size_t>(std::min<uint64_t>(READ_CHUNK_SIZE, end - offset));
        error = ReadFully(fd, buffer.get(), chunk, offset, reads);
        if (error == 0) take(buffer.get(), chunk);
    }
    if (error == 0) error = CheckStillAsRecorded(fd, record);
    CloseFile(fd);
    return error;
}
