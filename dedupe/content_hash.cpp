#include "dedupe/content_hash.h"

#include <algorithm>
#include <cerrno>
#include <memory>

#include <wx/log.h>

#include "app/platform.h"
#include "app/scan_state.h"
#include "dedupe/hash_kernel.h"

namespace {

// A file that is read past READ_CHUNK_SIZE is read to its end; telling the system so lets it
// read ahead further.
constexpr uint64_t SEQUENTIAL_HINT_SIZE = 4 * READ_CHUNK_SIZE;

}  // namespace

int OpenAsRecorded(const FileRecord& record, int& error) {
    FileStatus status;
    const int fd = OpenForReading(PathOf(record), status, error);
    if (fd >= 0 && !StillAsRecorded(record, status)) {
        CloseFile(fd);
        error = FILE_CHANGED_ERROR;
        return -1;
    }
    return fd;
}

int CheckStillAsRecorded(int fd, const FileRecord& record) {
    FileStatus status;
    const int error = StatOpenFile(fd, status);
    if (error != 0) return error;
    return StillAsRecorded(record, status) ? 0 : FILE_CHANGED_ERROR;
}

ContentHash HashFileContents(const FileRecord& record, uint64_t length) {
    ContentHash result;
    const int fd = OpenAsRecorded(record, result.error);
    if (fd < 0) return result;
    // Never more than the recorded size: bytes that were appended since are not the content
    // that was found, and are caught by the status check below.
    const uint64_t end = std::min(length, record.size);
    if (end >= SEQUENTIAL_HINT_SIZE) AdviseSequential(fd);

    std::unique_ptr<unsigned char[]> buffer(new unsigned char[READ_CHUNK_SIZE]);
    uint64_t total = 0;
    while (total < end) {
        const size_t wanted = static_cast<size_t>(std::min<uint64_t>(READ_CHUNK_SIZE, end - total));
        const long n = ReadAt(fd, buffer.get(), wanted, total);
        ++result.reads;
        if (n <= 0) {
            // Only bytes actually returned count; a file that ends early has shrunk.
            result.error = n < 0 ? errno : FILE_CHANGED_ERROR;
            break;
        }
        result.value = ExtendHash(result.value, buffer.get(), static_cast<size_t>(n));
        total += static_cast<uint64_t>(n);
    }
    if (result.error == 0) result.error = CheckStillAsRecorded(fd, record);
    CloseFile(fd);
    return result;
}

void LogReadFailure(const FileRecord& record) {
    if (record.readError == FILE_CHANGED_ERROR) {
        wxLogError("'%s' changed while it was being compared; it is left out", PathForLog(PathOf(record)));
    } else {
        wxLogSysError(record.readError, "Cannot read '%s'; it is left out", PathForLog(PathOf(record)));
    }
}
