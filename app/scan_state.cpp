#include "app/scan_state.h"

std::vector<QueuedDirectory> DirectoryQueue;
std::vector<FileRecord> FileList;
std::vector<Duplicate> DuplicateList;

bool StillAsRecorded(const FileRecord& record, const FileStatus& status) {
    return status.regular && status.device == record.device && status.inode == record.inode &&
           status.size == record.size && status.modifiedNs == record.modifiedNs;
}
