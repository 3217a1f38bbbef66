// The scan state: what a run carries from one phase to the next. Phases share nothing else.
#ifndef SORVANE_BASE_SCAN_STATE_H_
#define SORVANE_BASE_SCAN_STATE_H_

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "base/platform.h"

// One regular file found by the walk. Its path is its directory's path, "/" and its name
// (PathOf): a million records would otherwise hold a million copies of their directories'
// paths, which are most of their memory.
struct FileRecord {
    std::string name;         // the entry name, the file system's own bytes
    uint64_t size = 0;        // the whole length, taken from the open file during the walk
    uint64_t prefixHash = 0;  // content hash of the first HASH_PREFIX_SIZE bytes, from the walk
                              // or the hashing pass (prefix_hash.h); 0 while unread
    uint64_t device = 0;      // identity, times and size as found by the walk: the file is
    uint64_t inode = 0;       // compared, and later removed, only while they still match
    int64_t modifiedNs = 0;
    int64_t changedNs = 0;    // the status-change time, which no program can set back
    uint32_t directory = 0;   // index of its directory in DirectoryQueue
    int16_t readError = 0;    // why its content could not be read fully, or 0 (SetReadError)
    bool hasSizeTwin = false; // another file (not another name of this one) has this size
    bool changedLately = false;  // changed so shortly before the walk that a change in the same
                                 // tick of the clock would not show in its times
};

// One directory waiting to be listed, or already listed.
struct QueuedDirectory {
    std::string path;
    uint64_t device = 0;      // identity, known once it has been seen by a listing
    uint64_t inode = 0;
    long parent = -1;         // index of the directory it was found in; -1 for a starting one
    bool unlisted = false;    // its listing failed: nothing under it was searched
};

// A reported duplicate and the earlier file of its group, which stays.
struct Duplicate {
    FileRecord file;
    size_t kept = 0;          // position in FileList of the file that stays
};

// Who may touch the lists: only the thread that runs main, phase after phase, adds, erases or
// reorders records. While a phase runs threads (base/threads.h), the lists keep their length
// and order; each thread may write only the fields of the records handed to it (hash and
// readError in the hashing pass, readError in the comparison), and reads the others' records
// at most for fields that nobody writes meanwhile. The phase reads what they wrote once
// ParallelFor has joined them. The walk's listing workers touch none of the lists.

// Starting directories in command-line order, then every subdirectory found, in walk order.
extern std::vector<QueuedDirectory> DirectoryQueue;
// Found files in discovery order; narrowed by the hashing pass and the pairing. A deque grows
// without ever holding two copies of itself.
extern std::deque<FileRecord> FileList;
// Duplicates in report order, filled by the pairing and read by the removal.
extern std::vector<Duplicate> DuplicateList;

// Keeps `error`, the result of a platform call or 0, as the reason why the file of `record`
// could not be read. Every errno value and FILE_CHANGED_ERROR fit the record's 16 bits; a code
// that would not is kept as EIO, never cut down to the number of another reason.
void SetReadError(FileRecord& record, int error);

// The full path of the file of `record`.
std::string PathOf(const FileRecord& record);

// The record of a regular file named `name` in DirectoryQueue[directory], as `status` shows it
// at `nowNs` on the wall clock.
FileRecord RecordOf(const std::string& name, uint32_t directory, const FileStatus& status, int64_t nowNs);

// True when `status` still describes the file as `record` saw it: the same identity, size and
// times. Any write to the file changes its status-change time.
bool StillAsRecorded(const FileRecord& record, const FileStatus& status);

// True when `status` is of the same file as `record`, with the same size and modification
// time: what a rename leaves of a file that nothing else touched.
bool SameFileAndContentTimes(const FileRecord& record, const FileStatus& status);

#endif  // SORVANE_BASE_SCAN_STATE_H_
