// The removal itself: the program's only writes to the file system.
#ifndef SORVANE_REMOVAL_REMOVE_DUPLICATE_H_
#define SORVANE_REMOVAL_REMOVE_DUPLICATE_H_

#include <cstddef>

struct Duplicate;

// What became of one duplicate.
enum class RemovalResult {
    LeftInPlace,       // it is still there, and standard error says why
    Freed,             // it is gone, and its bytes with it
    OtherLinksRemain,  // it is gone from the tree, but another hard link still holds its bytes
};

// Removes the file of `duplicate` if, and only if, that leaves its content in the kept file
// and takes nothing that another program is writing:
// - both are reached through their directories as the walk saw them (a parent directory that
//   became a link elsewhere is not followed), and both still have the identity, size and times
//   they had when they were compared; a status-change time that moved, or that is too recent
//   for the times to tell a change apart, has their bytes compared again first;
// - on different file systems, neither is one that can show another file system's file under
//   its own identity (FUSE, overlay, network shares): there, two paths cannot be proven to be
//   two copies;
// - the duplicate is renamed aside to a hidden name in its own directory, which is checked to
//   be still the compared file, and the kept file, opened afresh, must still be there as it
//   was; otherwise it is put back. Where the directory has no room for the rename, it is
//   removed by its name after the same checks, except on a file system that can show one file
//   under two names, where only the rename can tell: there it is left in place;
// - no other program has it open for writing, nor begins to open it for writing before it is
//   gone (OpenForRemoval): otherwise it is put back, as in use.
// A duplicate left in place is named on standard error with the reason.
// REQUIRES: stop signals are deferred (DeferStopSignals), so that no step is left half done.
RemovalResult RemoveDuplicate(const Duplicate& duplicate);

#endif  // SORVANE_REMOVAL_REMOVE_DUPLICATE_H_
