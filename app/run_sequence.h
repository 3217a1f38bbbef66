// The steps of a run that belong to the driver itself.
#ifndef SORVANE_APP_RUN_SEQUENCE_H_
#define SORVANE_APP_RUN_SEQUENCE_H_

#include <string>

#include "removal/confirm_and_remove.h"

// Exit statuses, as the manual and README list them. A stop signal ends the run the way the
// signal does (status 130 for an interrupt, in a shell).
constexpr int EXIT_DUPLICATES_LEFT = 1;   // a yes left at least one listed duplicate in place
constexpr int EXIT_INPUT_FAILED = 2;      // standard input could not be read
constexpr int EXIT_REPORT_LOST = 3;       // standard output could not be written, or its reader left
                                          // before the answer
constexpr int EXIT_START_UNLISTED = 4;    // a starting directory could not be listed
constexpr int EXIT_OUT_OF_MEMORY = 5;     // memory ran out, and the run ended there
constexpr int EXIT_KEPT_FILE_LOST = 6;    // a kept file changed or went away as its copy went

// Drops one trailing separator, except from a root ("/", or "C:\\" on Windows), which would
// otherwise become another path (the empty one, or drive C's current directory).
std::string TrimTrailingSeparator(const std::string& path);

// Appends the arguments argv[1] .. argv[argc-1] to DirectoryQueue in order, each without one
// trailing separator; with no argument, the current working directory as it is.
void QueueStartingDirectories(int argc, char** argv);

// Prints the starting directories, as DirectoryQueue holds them before the walk. From this
// first line on, a reader of the report's pipe that leaves before the answer ends the run
// (EndTheRunWhenTheReaderLeaves), until ExitStatusFor.
void PrintDirectoryBlock();

// The exit status of a run whose removal phase ended with `outcome`. A report that did not
// reach standard output whole, even at its last flush, is named on standard error and fails the
// run; so does a starting directory that could not be listed, since nothing was searched there
// (a mistyped path in a script must not pass as a clean run), with a status of its own when no
// other applies. A kept file that changed or went away as its copy was removed may have taken
// the last copy of something: that status comes before every other. REQUIRES: the walk has run.
int ExitStatusFor(RemovalOutcome outcome);

// Ends a run that ran out of memory before the answer was acted on: erases the progress line
// and says on standard error that nothing was removed, without allocating. Returns the status.
int EndForWantOfMemory();

#endif  // SORVANE_APP_RUN_SEQUENCE_H_
