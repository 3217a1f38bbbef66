// Directory browsing: one directory listed into the file list and the directory queue.
#ifndef SORVANE_WALK_BROWSE_DIRECTORY_H_
#define SORVANE_WALK_BROWSE_DIRECTORY_H_

#include <cstddef>

// Prints "Browsing: <path>" for DirectoryQueue[index], appends a record for each visible
// regular file in it to FileList (listing order), then appends each visible subdirectory to
// the end of DirectoryQueue. Links, special files and hidden entries are left out. A file
// that cannot be opened, or a directory that cannot be listed, is named on standard error and
// adds nothing; a subdirectory that is the directory itself or one of its ancestors (a bind
// mount of a directory inside itself) is named on standard error and not queued.
void BrowseDirectory(size_t index);

#endif  // SORVANE_WALK_BROWSE_DIRECTORY_H_
