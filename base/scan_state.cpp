#include "base/scan_state.h"

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <unordered_map>

#include "base/name_store.h"

std::vector<QueuedDirectory> DirectoryQueue;
ChunkedList<FileRecord> FileList;
std::vector<Duplicate> DuplicateList;
std::vector<FileRecord> OtherNameList;
std::vector<FileRecord> LinkList;

namespace {

// File systems stamp times from a clock that moves in ticks of up to a few milliseconds, and
// some keep whole seconds, or two: a change within this much of a recorded time may leave no
// trace in the times.
constexpr int64_t TIME_STAMP_TICK_NS = 2000000000;

// The devices of the files that lie on another device than their directory, with where each
// is in the table. Written with the records, on the walking thread; only read once it is over.
std::vector<uint64_t> otherDevices;
std::unordered_map<uint64_t, uint16_t> otherDeviceIndex;

// The names of a directory's files are stored one after another as the walk records them, so
// a record need not keep its directory and device: a placement says them for every name from
// `firstName` on, up to the next placement's. A directory takes one, and one more each time
// its files change between its device and others. Written with the names, on the walking
// thread; only read once it is over.
struct Placement {
    uint64_t firstName;
    uint32_t directory;
    uint16_t otherDevice;  // 0: on its directory's device; else 1 + index in otherDevices
};
std::vector<Placement> placements = {{EMPTY_NAME_AT, 0, 0}};

// One record a file: every byte here is a megabyte at a million files.
static_assert(sizeof(FileRecord) <= 48, "FileRecord grew");

const Placement& PlacementOf(const FileRecord& record) {
    const auto after = std::upper_bound(placements.begin(), placements.end(), record.nameAt,
                                        [](uint64_t at, const Placement& placement) { return at < placement.firstName; });
    return *(after - 1);
}

// Stores `name` for a file of DirectoryQueue[directory], placed there and on `otherDevice`.
uint64_t PlacedName(const std::string& name, uint32_t directory, uint16_t otherDevice) {
    if (name.size() > MAX_STORED_NAME) throw std::length_error("entry name longer than any system allows");
    if (name.find('\0') != std::string::npos) throw std::invalid_argument("entry name with a zero byte");
    const uint64_t at = StoreName(name);
    if (placements.back().directory != directory || placements.back().otherDevice != otherDevice) {
        placements.push_back({at, directory, otherDevice});
    }
    return at;
}

bool OnDirectoryDevice(uint32_t directory, const FileStatus& status) {
    return directory < DirectoryQueue.size() && DirectoryQueue[directory].device == status.device;
}

}  // namespace

void SetReadError(FileRecord& record, int error) {
    const bool fits = error >= INT16_MIN && error <= INT16_MAX;
    record.readError = static_cast<int16_t>(fits ? error : EIO);
}

std::string PathOf(const FileRecord& record) { return JoinPath(DirectoryQueue[DirectoryOf(record)].path, NameOf(record)); }

std::string NameOf(const FileRecord& record) { return std::string(StoredName(record.nameAt)); }

uint32_t DirectoryOf(const FileRecord& record) { return PlacementOf(record).directory; }

uint64_t DeviceOf(const FileRecord& record) {
    const Placement& placement = PlacementOf(record);
    return placement.otherDevice == 0 ? DirectoryQueue[placement.directory].device
                                      : otherDevices[placement.otherDevice - 1];
}

bool RecordCanHold(uint32_t directory, const FileStatus& status) {
    return OnDirectoryDevice(directory, status) || otherDevices.size() < MAX_OTHER_DEVICES ||
           otherDeviceIndex.count(status.device) > 0;
}

void SetName(FileRecord& record, const std::string& name) {
    const Placement placement = PlacementOf(record);
    record.nameAt = PlacedName(name, placement.directory, placement.otherDevice);
}

FileRecord RecordOf(const std::string& name, uint32_t directory, const FileStatus& status, int64_t nowNs) {
    FileRecord record;
    uint16_t otherDevice = 0;
    if (!OnDirectoryDevice(directory, status)) {
        const auto known = otherDeviceIndex.find(status.device);
        if (known != otherDeviceIndex.end()) {
            otherDevice = known->second;
        } else {
            if (otherDevices.size() >= MAX_OTHER_DEVICES) throw std::length_error("too many devices");
            otherDevices.push_back(status.device);
            otherDevice = static_cast<uint16_t>(otherDevices.size());
            otherDeviceIndex.emplace(status.device, otherDevice);
        }
    }
    record.nameAt = PlacedName(name, directory, otherDevice);
    record.size = status.size;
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
