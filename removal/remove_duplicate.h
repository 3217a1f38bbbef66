// The removal of one duplicate: the program's only writes to the file system.
#ifndef SORVANE_REMOVAL_REMOVE_DUPLICATE_H_
#define SORVANE_REMOVAL_REMOVE_DUPLICATE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <wx/string.h>

struct Duplicate;

// What became of one duplicate.
enum class RemovalResult : uint8_t {
    NotTried,          // a stop signal, or the want of memory, came before it was changed
    LeftInPlace,       // it is still there, and one of its notes says why
    Freed,             // it is gone, and its bytes with it
    OtherLinksRemain,  // it is gone from the tree, but another hard link still holds its bytes
};

// One line that the removal of a duplicate has to say on standard error. It is kept, not
// printed, so that the lines come in report order whichever thread removed what.
struct RemovalNote {
    bool warning = false;  // a warning; otherwise an error
    int error = 0;         // the errno whose system text ends the line (LogSystemErrorLine), or 0
    wxString text;
    bool namesLoss = false;  // it says that the kept file changed or went away as its copy went
};

// A directory of DirectoryQueue opened for the removal, and checked once, when it was opened,
// to be the very directory the walk listed. Every later call goes relative to the descriptor,
// which stays that directory whatever becomes of its path, so it needs no second check.
struct RemovalDirectory {
    uint32_t index = 0;      // in DirectoryQueue
    int fd = -1;             // -1 when it is not open, and `error` says why
    int error = 0;           // FILE_CHANGED_ERROR when its path led to another directory, or the errno
    bool viewAsked = false;  // whether ViewFileSystemKind was asked yet, with its answer below
    int viewError = 0;
    std::string viewKind;
};

// The directories that one thread holds for the removal: the directory whose duplicates it
// removes, and the directories of their kept files that it needed last, at most
// `keptCapacity` of them, so that a tree of any number of directories takes a few
// descriptors a thread. Closed when it goes.
struct RemovalDirectories {
    RemovalDirectory own;
    std::vector<RemovalDirectory> kept;  // the most recently used last
    size_t keptCapacity = 1;
    RemovalDirectories() = default;
    RemovalDirectories(const RemovalDirectories&) = delete;
    RemovalDirectories& operator=(const RemovalDirectories&) = delete;
    ~RemovalDirectories();
};

// Opens DirectoryQueue[index] into dirs.own, closing the directory held there before, and
// checks that it is the one the walk listed; when it is not, or cannot be opened, dirs.own.fd
// is -1 and dirs.own.error says why.
void HoldDirectoryOfDuplicates(uint32_t index, RemovalDirectories& dirs);

// Removes the file of `duplicate` if, and only if, that leaves its content in the kept file
// and takes nothing that another program is writing. Its steps, each marked "Step N" where
// remove_duplicate.cpp takes it; the first that fails leaves the duplicate in place:
//  1. Both directories are reached as the walk saw them (HoldDirectoryOfDuplicates, and the
//     kept file's opened here): a parent directory that became a link elsewhere is not
//     followed.
//  2. Both files still have the identity, size and times they had when they were compared.
//  3. On different file systems, neither is one that can show another file system's file
//     under its own identity (FUSE, overlay, network shares): there, two paths cannot be
//     proven to be two copies.
//  4. A status-change time that moved, or that is too recent for the times to tell a change
//     apart, has their bytes compared again.
//  5. The duplicate is renamed aside to a hidden name in its own directory that nobody can
//     foresee. Where the directory has no room for the rename, it is removed by its name
//     instead, with steps 6 to 10, except on a file system that can show one file under two
//     names, where only the rename (step 7) can tell: there it is left in place.
//  6. The duplicate is held against writers (OpenForRemoval: none has it open for writing,
//     nor mapped writable) and checked to be still the compared file; the one check of the
//     held duplicate, on either way.
//  7. The kept file, opened afresh, is held against writers in the same way (OpenToKeep) and
//     must still be there as it was; otherwise the duplicate is put back.
//  8. The bytes of the two held files are compared again under those holds, since a write
//     through a mapping made before them moved no time; otherwise the duplicate is put back.
//  9. Once the kept file's hold shows it still as it was held, the duplicate is removed,
//     unless a program began to open it for writing since it was held; otherwise it is put
//     back, as in use or changed.
// 10. The kept file is looked at once more, its hold and a fresh open: a writer that took it
//     in the moment between is said (namesLoss), as nothing can undo it.
// Whatever there is to say (why it was left in place, a writer that raced the removal, a kept
// file lost) is added to `notes`, for the caller to print. When memory runs out on the way, it
// records that (NoteMemoryRanOut) and returns: a duplicate renamed aside is put back first
// (NotTried), one removed already counts as removed, and one never changed is NotTried; the
// kept file is let go only then.
// REQUIRES: dirs.own was held for the duplicate's directory (HoldDirectoryOfDuplicates); stop
// signals are deferred (DeferStopSignals), so that no step is left half done. Threads may
// remove side by side, each with directories of its own, never two in one directory.
RemovalResult RemoveDuplicate(const Duplicate& duplicate, RemovalDirectories& dirs, std::vector<RemovalNote>& notes);

#endif  // SORVANE_REMOVAL_REMOVE_DUPLICATE_H_
