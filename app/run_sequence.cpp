/*
 * Fills the queue of directories to walk from the command line, prints it before the walk, and
 * turns the way the run ended into an exit status. DirectoryQueue links the two ends: starting
 * directories go in with the default parent of -1, and after the walk that mark finds them again
 * among the subdirectories. A run ends through ExitStatusFor or, when a bad_alloc reaches main,
 * through EndForWantOfMemory.
 */
#include "app/run_sequence.h"

#include <cstdio>

#include <wx/filefn.h>
#include <wx/log.h>

#include "base/out_of_memory.h"
#include "base/platform/platform.h"
#include "base/progress.h"
#include "base/report_output.h"
#include "base/scan_state.h"

std::string TrimTrailingSeparator(const std::string& path) {
    // The emptiness test comes first because back() is undefined on an empty string. Only one
    // separator goes: "photos//" becomes "photos/".
    if (!path.empty() && path.back() == PATH_SEPARATOR && !IsRootPath(path)) return path.substr(0, path.length() - 1);
    return path;
}

void QueueStartingDirectories(int argc, char** argv) {
    if (argc < 2) {
        DirectoryQueue.push_back({PathFromWx(wxGetCwd())});
        return;
    }
    for (const std::string& argument : CommandLineArguments(argc, argv)) {
        DirectoryQueue.push_back({TrimTrailingSeparator(argument)});
    }
}

void PrintDirectoryBlock() {
    EndTheRunWhenTheReaderLeaves(EXIT_REPORT_LOST);
    std::vector<std::string> paths;
    for (const QueuedDirectory& dir : DirectoryQueue) paths.push_back(dir.path);
    PrintStartingDirectories(paths);
}

namespace {

bool AllStartingDirectoriesListed() {
    for (const QueuedDirectory& dir : DirectoryQueue) {
        // A subdirectory has a parent index of 0 or more, so one that could not be listed leaves
        // the exit status alone.
        if (dir.parent < 0 && dir.unlisted) return false;
    }
    return true;
}

}  // namespace

int ExitStatusFor(RemovalOutcome outcome) {
    StopWatchingTheReader();
    if (outcome == RemovalOutcome::OutOfMemory) return EXIT_OUT_OF_MEMORY;
    if (outcome == RemovalOutcome::ReportLost) return EXIT_REPORT_LOST;
    // Flushed before KeptFileLost is answered, so that a lost report is still named on standard
    // error when status 6 takes precedence over 3. A failed flush in turn outranks SomeLeft and
    // InputFailed.
    const int error = FlushReport();
    if (error != 0) LogSystemError(error, "Cannot write the report to standard output");
    if (outcome == RemovalOutcome::KeptFileLost) return EXIT_KEPT_FILE_LOST;
    if (error != 0) return EXIT_REPORT_LOST;
    switch (outcome) {
        case RemovalOutcome::SomeLeft:
            return EXIT_DUPLICATES_LEFT;
        case RemovalOutcome::InputFailed:
            return EXIT_INPUT_FAILED;
        default:
            return AllStartingDirectoriesListed() ? 0 : EXIT_START_UNLISTED;
    }
}

int EndForWantOfMemory() {
    NoteMemoryRanOut();
    StopWatchingTheReader();
    FinishProgress();
    // Standard error is unbuffered: the line goes out as it is, with no memory of its own.
    std::fputs(OUT_OF_MEMORY_LINE, stderr);
    return EXIT_OUT_OF_MEMORY;
}
