/*
 * Defines the lists that the phases share, and the path and identity checks on their records.
 */
#include "app/scan_state.h"

std::vector<QueuedDirectory> DirectoryQueue;
std::deque<FileRecord> FileList;
std::vector<Duplicate> DuplicateList;

// The record holds an index, so queue entries must keep their positions.
std::string PathOf(const FileRecord& record) { return JoinPath(DirectoryQueue[record.directory].path, record.name); }

bool StillAsRecorded(const FileRecord& record, const FileStatus& status) {
    return status.regular && status.device == record.device && status.inode == record.inode &&
           status.size == record.size && status.modifiedNs == record.modifiedNs;
}
