// The scan state: what a run carries from one phase to the next. Phases share nothing else.
#ifndef SORVANE_BASE_SCAN_STATE_H_
#define SORVANE_BASE_SCAN_STATE_H_

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/chunked_list.h"
#include "base/failure.h"
#include "base/name_store.h"
#include "base/platform/platform.h"

// One regular file found by the walk. Its path is its directory's path, "/" and its name
// (PathOf): a million records would otherwise hold a million copies of their directories'
// paths, which are most of their memory. A scan holds one record a file, so the record is
// packed into 48 bytes: its name lies in the name store (base/name_store.h), and where the name
// lies also tells its directory and its device, as the names of one directory's files lie
// together. Read the name, directory and device through NameOf, DirectoryOf and DeviceOf, which
// know the layout; set them only through RecordOf and SetName.
struct FileRecord {
    uint64_t size = 0;        // the whole length, taken from the open file during the walk
    uint64_t prefixHash = 0;  // content hash of the first HASH_PREFIX_SIZE bytes, from the walk
                              // or the hashing pass (prefix_hash.h); 0 while unread
    uint64_t inode = 0;       // identity (with DeviceOf), times and size as found by the walk:
    int64_t modifiedNs = 0;   // the file is compared, and later removed, only while they still
    int64_t changedNs = 0;    // match; the status-change time is one that no program can set back
    // One 64-bit unit: the compilers of both systems pack bit-fields of one size together.
    uint64_t nameAt : 40;         // where the entry name lies in the name store (NameOf)
    int64_t readError : 16;       // why its content could not be read fully, or 0 (SetReadError)
    uint64_t hasSizeTwin : 1;     // another file (not another name of this one) has this size
    uint64_t changedLately : 1;   // changed so shortly before the walk that a change in the same
                                  // tick of the clock would not show in its times
    uint64_t otherName : 1;       // a later name in the trees (a hard link) of a file recorded
                                  // before it: never compared, listed with its file when that is
                                  // a duplicate, so that a yes frees the file

    FileRecord() : nameAt(EMPTY_NAME_AT), readError(0), hasSizeTwin(0), changedLately(0), otherName(0) {}
};

// One directory waiting to be listed, or already listed.
struct QueuedDirectory {
    std::string path;
    uint64_t device = 0;      // identity, known once it has been seen by a listing; not changed
                              // after, as the records of its files read their device here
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
// and order; each thread may write only the fields of the records handed to it (prefixHash and
// readError in the hashing pass, readError in the comparison), and reads the others' records
// at most for fields that nobody writes meanwhile. The phase reads what they wrote once
// ParallelFor has joined them. The walk's listing workers touch none of the lists.

// Starting directories in command-line order, then every subdirectory found, in walk order.
extern std::vector<QueuedDirectory> DirectoryQueue;
// Found files in discovery order; narrowed by the hashing pass and the pairing. It grows
// without ever holding two copies of itself, and gives its room back as it shrinks.
extern ChunkedList<FileRecord> FileList;
// Duplicates in report order, filled by the pairing and read by the removal.
extern std::vector<Duplicate> DuplicateList;
// The symbolic links that the walk met, in walk order, each a record of its name alone (in its
// directory, on its directory's device; no size, identity or times): never followed to walk or
// compare, looked at only to warn of those that a yes would leave dangling. Empty in a tree
// without links.
extern std::vector<FileRecord> LinkList;
// The records of FileList marked otherName, in discovery order: set aside by the size-twin
// filter, so that nothing reads them, until the pairing lists those of duplicates. Empty in a
// tree without hard links.
extern std::vector<FileRecord> OtherNameList;

// The rule of the kept copy, decided here and nowhere else: of files found to hold the same
// bytes, the one found first, the least of their `positions` in FileList, stays, and every
// other is a duplicate of it. `positions[same[i]]` are the files' places.
//
// Why it holds: FileList is in discovery order (breadth-first: the starting directories in the
// order they were given, then every directory one level down, then two; within a directory,
// as its listing gave the names), so the copy that stays is the one a person can tell from the
// command line: the one nearest the top of the trees, under the earliest starting directory. And as the least of its
// class, a kept file is never a duplicate of another: whatever is removed, one stays.
//
// What relies on it: the report's order (by kept file, then by duplicate), the removal, which
// checks each duplicate against its kept file and never removes that, the README's and the
// manual's "the earliest found file of each group stays", and the tests' fixtures, which
// write the file to keep first (tests/temp_tree.h, WriteDuplicated).
// REQUIRES: `same` is not empty.
inline uint32_t KeptCopyOf(const uint32_t* positions, const std::vector<size_t>& same) {
    REQUIRES(!same.empty());
    uint32_t kept = positions[same.front()];
    for (size_t member : same) kept = std::min(kept, positions[member]);
    return kept;
}

// Keeps `error`, the result of a platform call or 0, as the reason why the file of `record`
// could not be read. Every code of base/failure.h fits the record's 16 bits; one that would not
// is kept as EIO, never cut down to the number of another reason.
void SetReadError(FileRecord& record, int error);

// The full path of the file of `record`: the one way a path is made from a record.
std::string PathOf(const FileRecord& record);

// The entry name of the file of `record`, its bytes as the file system gave them.
std::string NameOf(const FileRecord& record);

// The index in DirectoryQueue of the directory that the file of `record` was found in.
uint32_t DirectoryOf(const FileRecord& record);

// The device that the file of `record` was found on.
uint64_t DeviceOf(const FileRecord& record);

// Which file a record is of, as a key: its device and inode, whatever its name.
struct FileIdentity {
    uint64_t device;
    uint64_t inode;
    bool operator==(const FileIdentity& other) const { return device == other.device && inode == other.inode; }
};
struct FileIdentityHash {
    size_t operator()(const FileIdentity& id) const {
        return std::hash<uint64_t>()(id.inode * 0x9E3779B97F4A7C15u ^ id.device);
    }
};
inline FileIdentity IdentityOf(const FileRecord& record) { return {DeviceOf(record), record.inode}; }

// Files that lie on another device than their directory (a file mounted over one, a layer of
// an overlay) each keep theirs in a table of at most this many devices.
constexpr size_t MAX_OTHER_DEVICES = 65535;

// False when no record can be made of a file with `status` in DirectoryQueue[directory]: it
// lies on another device than its directory, and MAX_OTHER_DEVICES others are known already.
bool RecordCanHold(uint32_t directory, const FileStatus& status);

// The record of a regular file named `name` in DirectoryQueue[directory], as `status` shows it
// at `nowNs` on the wall clock. Its name goes to the name store.
// REQUIRES: RecordCanHold(directory, status); name.size() <= MAX_STORED_NAME; called on the
// walking thread, before any other thread reads a name (base/name_store.h).
FileRecord RecordOf(const std::string& name, uint32_t directory, const FileStatus& status, int64_t nowNs);

// Gives `record` the entry name `name`, which goes to the name store; it stays in its directory
// and on its device. A record that was never given one has the empty name, in DirectoryQueue[0]
// and on that directory's device.
// REQUIRES: as for RecordOf.
void SetName(FileRecord& record, const std::string& name);

// True when `status` still describes the file as `record` saw it: the same identity, size and
// times. Any write to the file changes its status-change time.
bool StillAsRecorded(const FileRecord& record, const FileStatus& status);

// True when `status` is of the same file as `record`, with the same size and modification
// time: what a rename leaves of a file that nothing else touched.
bool SameFileAndContentTimes(const FileRecord& record, const FileStatus& status);

#endif  // SORVANE_BASE_SCAN_STATE_H_
