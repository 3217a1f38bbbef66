#include "base/scan_state.h"

#include <cerrno>

std::vector<QueuedDirectory> DirectoryQueue;
std::deque<FileRecord> FileList;
std::vector<Duplicate> DuplicateList;

namespace {

// File systems stamp times from a clock that moves in ticks of up to a few milliseconds, and
// some keep whole seconds, or two: a change within this much of a recorded time may leave no
// trace in the times.
constexpr int64_t TIME_STAMP_TICK_NS = 2000000000;

}  // namespace

void SetReadError(FileRecord& record, int error) {
    const bool fits = error >= INT16_MIN && error <= INT16_MAX;
    record.readError = static_cast<int16_t>(fits ? error : EIO);
}

std::string PathOf(const FileRecord& record) { return JoinPath(DirectoryQueue[record.directory].path, record.name); }

FileRecord RecordOf(const std::string& name, uint32_t directory, const FileStatus& status, int64_t nowNs) {
    FileRecord record;
    record.name = name;
    record.directory = directory;
    record.size = status.size;
    record.device = status.device;
    record.inode = status.inode;
    record.modifiedNs = status.modifiedNs;
    record.changedNs = status.changedNs;
    record.changedLately = status.changedNs > nowNs - TIME_STAMP_TICK_NS;
    return record;
}

bool SameFileAndContentTimes(const FileRecord& record, const FileStatus& status) {
    return status.regular && status.device == record.device && status.inode == record.inode &&
           status.size == record.size && status.modifiedNs == record.modifiedNs;
}

bool StillAsRecorded(const FileRecord& record, const FileStatus& status) {
    return SameFileAndContentTimes(record, status) && status.changedNs == record.changedNs;
}
