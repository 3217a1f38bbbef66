#include "base/recorded_file.h"

#include "base/platform.h"
#include "base/scan_state.h"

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
