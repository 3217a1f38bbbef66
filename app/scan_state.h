// The scan state: what a run carries from one phase to the next. Phases share nothing else.
#ifndef SORVANE_APP_SCAN_STATE_H_
#define SORVANE_APP_SCAN_STATE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "app/platform.h"

// One regular file found by the walk.
struct FileRecord {
    std::string path;         // starting directory, then "/" and one entry name per level; the
                              // file system's own bytes, whatever their encoding
    uint64_t size = 0;        // the whole length, taken from the open file during the walk
    uint64_t hash = 0;        // content hash of every byte read, written by the hashing pass
    bool hasSizeTwin = false; // another file (not another name of this one) has this size
    uint64_t device = 0;      // identity and modification time as found by the walk; the file
    uint64_t inode = 0;       // is compared, and later removed, only while they still match
    int64_t modifiedNs = 0;
    int readError = 0;        // why its content could not be read fully, or 0
};

// One directory waiting to be listed, or already listed.
struct QueuedDirectory {
    std::string path;
    uint64_t device = 0;      // identity, known once it has been seen by a listing
    uint64_t inode = 0;
    long parent = -1;         // index of the directory it was found in; -1 for a starting one
};

// A reported duplicate and the earlier file of its group, which stays.
struct Duplicate {
    FileRecord file;
    FileRecord keptFile;
};

// Starting directories in command-line order, then every subdirectory found, in walk order.
extern std::vector<QueuedDirectory> DirectoryQueue;
// Found files in discovery order; narrowed by the hashing pass and the pairing.
extern std::vector<FileRecord> FileList;
// Duplicates in report order, filled by the pairing and read by the removal.
extern std::vector<Duplicate> DuplicateList;

// True when `status` still describes the file as `record` saw it.
bool StillAsRecorded(const FileRecord& record, const FileStatus& status);

#endif  // SORVANE_APP_SCAN_STATE_H_
