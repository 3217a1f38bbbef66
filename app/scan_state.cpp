#include "app/scan_state.h"

std::vector<QueuedDirectory> DirectoryQueue;
std::deque<FileRecord> FileList;
std::vector<Duplicate> DuplicateList;

std::string PathOf(const FileRecord& record) {
    const std::string& dir = DirectoryQueue[record.directory].path;
    std::string path;
    path.reserve(dir.size() + 1 + record.name.size());
    path += dir;
    path += PATH_SEPARATOR;
    path += record.name;
    return path;
}

bool StillAsRecorded(const FileRecord& record, const FileStatus& status) {
    return status.regular && status.device == record.device && status.inode == record.inode &&
           status.size == record.size && status.modifiedNs == record.modifiedNs;
}
