#include "dedupe/content_hash.h"

#include <algorithm>
#include <memory>

#include <wx/log.h>

#include "base/platform.h"
#include "base/scan_state.h"

namespace {

// A file that is read past READ_CHUNK_SIZE is read to its end; telling the system so lets it
// read ahead further.
constexpr uint64_t SEQUENTIAL_HINT_SIZE = 4 * READ_CHUNK_SIZE;

}  // namespace

ContentHash HashFileContents(const FileRecord& record, uint64_t length) {
    ContentHash result;
    int fd = -1;
    result.error = OpenAsRecorded(record, fd);
    if (result.error != 0) return result;
    // Never more than the recorded size: bytes that were appended since are not the content
    // that was found, and are caught by the status check below.
    const uint64_t end = std::min(length, record.size);
    if (end >= SEQUENTIAL_HINT_SIZE) AdviseSequential(fd);

    // No larger than what is read: most files are small, and the prefix is 4 KiB.
    const size_t bufferSize = static_cast<size_t>(std::max<uint64_t>(1, std::min<uint64_t>(READ_CHUNK_SIZE, end)));
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[bufferSize]);
    uint64_t total = 0;
    while (total < end) {
        const size_t wanted = static_cast<size_t>(std::min<uint64_t>(READ_CHUNK_SIZE, end - total));
        size_t count = 0;
        result.error = ReadAt(fd, buffer.get(), wanted, total, count);
        ++result.reads;
        if (result.error == 0 && count == 0) result.error = FILE_CHANGED_ERROR;  // it shrank
        // Only bytes actually returned count.
        if (result.error != 0) break;
        result.value = ExtendHash(result.value, buffer.get(), count);
        total += count;
    }
    if (result.error == 0) result.error = CheckStillAsRecorded(fd, record);
    CloseFile(fd);
    return result;
}

bool PrefixUnread(const FileRecord& record) { return record.size > 0 && record.hash == 0; }

void LogReadFailure(const FileRecord& record) {
    if (record.readError == FILE_CHANGED_ERROR) {
        wxLogError("'%s' changed while it was being compared; it is left out", PathForLog(PathOf(record)));
    } else {
        LogSystemError(record.readError, "Cannot read '%s'; it is left out", PathForLog(PathOf(record)));
    }
}
