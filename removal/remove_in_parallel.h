// The removal of every reported duplicate, on several threads that each take whole directories.
#ifndef SORVANE_REMOVAL_REMOVE_IN_PARALLEL_H_
#define SORVANE_REMOVAL_REMOVE_IN_PARALLEL_H_

#include <vector>

#include "removal/remove_duplicate.h"

// Removes the duplicates of DuplicateList (RemoveDuplicate) on several threads, with the
// removal's progress line on a terminal once it takes a moment (base/progress.h). A thread takes
// all the duplicates of one directory, in report order, so that no two threads work in one
// directory and each directory is opened and checked once; directories are taken in the
// order of their first duplicate in the report. The names of one file (hard links) are removed
// one after another, in report order. Once a stop signal has come, or memory has run out
// (MemoryRanOut), no thread begins another duplicate; the ones in hand are finished or put
// back (RemoveDuplicate). When every thread is done, prints on standard error what the removal of
// each tried duplicate had to say, in report order, the same whichever thread removed what.
// Returns what became of each duplicate, by its position in DuplicateList, and sets
// `keptFilesLost` to the number of kept files said to have changed or gone away as their copy
// was removed.
// REQUIRES: stop signals are deferred (DeferStopSignals); FileList is as the pairing left it.
std::vector<RemovalResult> RemoveInParallel(size_t& keptFilesLost);

#endif  // SORVANE_REMOVAL_REMOVE_IN_PARALLEL_H_
