#include "base/scan_state.h"

#include <cerrno>
#include <stdexcept>
#include <unordered_map>

#include "base/name_store.h"

std::vector<QueuedDirectory> DirectoryQueue;
std::deque<FileRecord> FileList;
std::vector<Duplicate> DuplicateList;

namespace {

// File systems stamp times from a clock that moves in ticks of up to a few milliseconds, and
// some keep whole seconds, or two: a change within this much of a recorded time may leave no
// trace in the times.
constexpr int64_t TIME_STAMP_TICK_NS = 2000000000;

// The devices of the files that lie on another device than their directory, with where each
// is in the table. Written with the records, on the walking thread; only read once it is over.
std::vector<uint64_t> otherDevices;
std::unordered_map<uint64_t, uint16_t> otherDeviceIndex;

// One record a file: every byte here is a megabyte at a million files.
static_assert(sizeof(FileRecord) <= 56, "FileRecord grew");

bool OnDirectoryDevice(uint32_t directory, const FileStatus& status) {
    return directory < DirectoryQueue.size() && DirectoryQueue[directory].device == status.device;
}

}  // namespace

void SetReadError(FileRecord& record, int error) {
    const bool fits = error >= INT16_MIN && error <= INT16_MAX;
    record.readError = static_cast<int16_t>(fits ? error : EIO);
}

std::string PathOf(const FileRecord& record) { return JoinPath(DirectoryQueue[record.directory].path, NameOf(record)); }

std::string NameOf(const FileRecord& record) { return std::string(StoredName(record.nameAt, record.nameLength)); }

uint64_t DeviceOf(const FileRecord& record) {
    return record.otherDevice == 0 ? DirectoryQueue[record.directory].device : otherDevices[record.otherDevice - 1];
}

bool RecordCanHold(uint32_t directory, const FileStatus& status) {
    return OnDirectoryDevice(directory, status) || otherDevices.size() < MAX_OTHER_DEVICES ||
           otherDeviceIndex.count(status.device) > 0;
}

void SetName(FileRecord& record, const std::string& name) {
    if (name.size() > MAX_STORED_NAME) throw std::length_error("entry name longer than any system allows");
    record.nameAt = StoreName(name);
    record.nameLength = name.size();
}

FileRecord RecordOf(const std::string& name, uint32_t directory, const FileStatus& status, int64_t nowNs) {
    FileRecord record;
    SetName(record, name);
    record.directory = directory;
    record.size = status.size;
    if (!OnDirectoryDevice(directory, status)) {
        const auto known = otherDeviceIndex.find(status.device);
        if (known != otherDeviceIndex.end()) {
            record.otherDevice = known->second;
        } else {
            if (otherDevices.size() >= MAX_OTHER_DEVICES) throw std::length_error("too many devices");
            otherDevices.push_back(status.device);
            record.otherDevice = static_cast<uint16_t>(otherDevices.size());
            otherDeviceIndex.emplace(status.device, record.otherDevice);
        }
    }
    record.inode = status.inode;
    record.modifiedNs = status.modifiedNs;
    record.changedNs = status.changedNs;
    record.changedLately = status.changedNs > nowNs - TIME_STAMP_TICK_NS;
    return record;
}

bool SameFileAndContentTimes(const FileRecord& record, const FileStatus& status) {
    return status.regular && status.device == DeviceOf(record) && status.inode == record.inode &&
           status.size == record.size && status.modifiedNs == record.modifiedNs;
}

bool StillAsRecorded(const FileRecord& record, const FileStatus& status) {
    return SameFileAndContentTimes(record, status) && status.changedNs == record.changedNs;
}
