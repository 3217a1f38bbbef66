#include "app/run_sequence.h"

#include <cstdio>

#include <wx/filefn.h>

#include "app/platform.h"
#include "app/scan_state.h"
#include "dedupe/parallel_for.h"
#include "walk/browse_directory.h"
#include "walk/listing_ahead.h"

std::string TrimTrailingSeparator(const std::string& path) {
    if (path.length() > 1 && path.back() == PATH_SEPARATOR) return path.substr(0, path.length() - 1);
    return path;
}

void QueueStartingDirectories(int argc, char** argv) {
    if (argc < 2) {
        DirectoryQueue.push_back({PathFromWx(wxGetCwd())});
        return;
    }
    for (int i = 1; i < argc; ++i) {
        DirectoryQueue.push_back({TrimTrailingSeparator(argv[i] == nullptr ? "" : argv[i])});
    }
}

void PrintStartingDirectories() {
    std::printf("directories: \n");
    for (const QueuedDirectory& dir : DirectoryQueue) std::printf("%s\n", dir.path.c_str());
    std::printf("\n");
}

void WalkDirectoryQueue() {
    // Listing is mostly waiting on the file system, so directories are listed ahead on other
    // threads; the walk itself takes them one at a time in queue order.
    StartListingAhead(ReadThreadCount());
    for (size_t i = 0; i < DirectoryQueue.size(); ++i) ListAhead(i, DirectoryQueue[i].path);
    // The queue grows while it is walked; its length is read again before every step.
    for (size_t i = 0; i < DirectoryQueue.size(); ++i) BrowseDirectory(i);
    StopListingAhead();
}

int ExitStatusFor(RemovalOutcome outcome) {
    switch (outcome) {
        case RemovalOutcome::SomeLeft:
            return EXIT_DUPLICATES_LEFT;
        case RemovalOutcome::InputFailed:
            return EXIT_INPUT_FAILED;
        default:
            return 0;
    }
}
