// Directory browsing: one directory listed into the file list and the directory queue, and
// the walk that browses every queued directory in turn.
#ifndef SORVANE_WALK_BROWSE_DIRECTORY_H_
#define SORVANE_WALK_BROWSE_DIRECTORY_H_

#include <cstddef>

// Prints "Browsing: <path>" for DirectoryQueue[index], appends a record for each visible
// regular file in it to FileList (listing order), then appends each visible subdirectory to
// the end of DirectoryQueue. Links, special files and hidden entries are left out; a visible
// link is noted in LinkList, by its name alone, and never followed. Whatever cannot be
// examined is named on standard error with the system's reason and adds nothing: a directory
// that cannot be listed, a file that cannot be opened, an entry whose kind cannot be learnt, a
// listing that breaks off (what came before is kept). A subdirectory that is the
// directory itself or one of its ancestors (a bind mount of a directory inside itself) is named
// and not queued; a name that an interrupted removal may have left behind is named too. A
// subdirectory is listed only if it is still the directory its parent's listing found, not a
// link nor anything put in its place since: otherwise it is named and not entered. A starting
// directory that is a link is followed.
void BrowseDirectory(size_t index);

// Browses every directory of DirectoryQueue in turn, including those queued meanwhile, so that
// the walk is breadth-first. Directories are listed ahead on other threads, as many as the
// system gives and the open-file limit allows: one a processor while the listings keep the
// processors busy, many more while they are seen to wait on the file system (a cold disk). The
// result is the same with none.
void WalkDirectoryQueue();

#endif  // SORVANE_WALK_BROWSE_DIRECTORY_H_
