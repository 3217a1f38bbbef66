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
    NotTried,          // a stop signal came before its turn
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
// and takes nothing that another program is writing:
// - both are reached through their directories as the walk saw them (a parent directory that
//   became a link elsewhere is not followed), and both still have the identity, size and
//   modification time they had when they were compared;
// - on different file systems, neither is one that can show another file system's file under
//   its own identity (FUSE, overlay, network shares): there, two paths cannot be proven to be
//   two copies;
// - the duplicate is renamed aside to a hidden name in its own directory that nobody can
//   foresee, which is checked to be still the compared file, and the kept file, opened afresh,
//   must still be there as it was; otherwise it is put back. Where the directory has no room
//   for the rename, it is removed by its name after the same checks, except on a file system
//   that can show one file under two names, where only the rename can tell: there it is left
//   in place;
// - both are held against writers (OpenForRemoval, OpenToKeep) from then until the duplicate
//   is gone, and their bytes, compared again under those holds, are still the same: neither
//   may be open for writing, nor begin to be opened for writing, before it is gone; otherwise
//   it is put back, as in use or changed.
// Whatever there is to say (why it was left in place, a writer that raced the removal, a kept
// file that changed or went away just as its copy went: namesLoss) is added to `notes`, for
// the caller to print.
// REQUIRES: dirs.own was held for the duplicate's directory (HoldDirectoryOfDuplicates); stop
// signals are deferred (DeferStopSignals), so that no step is left half done. Threads may
// remove side by side, each with directories of its own, never two in one directory.
RemovalResult RemoveDuplicate(const Duplicate& duplicate, RemovalDirectories& dirs, std::vector<RemovalNote>& notes);

#endif  // SORVANE_REMOVAL_REMOVE_DUPLICATE_H_
