// sorvane: finds duplicate files under the given directories and, when asked, removes them.
#include <cstdio>

#include "app/platform.h"
#include "app/run_sequence.h"
#include "app/scan_state.h"
#include "dedupe/pair_duplicates.h"
#include "dedupe/size_twins.h"
#include "removal/confirm_and_remove.h"

int main(int argc, char** argv) {
    SetUpPlatform();
    QueueStartingDirectories(argc, argv);
    PrintStartingDirectories();
    WalkDirectoryQueue();
    const size_t found = FileList.size();
    std::printf("Found: %zu files\n", found);
    MarkSizeTwins();
    PruneAndHash();
    PairDuplicates();
    std::printf("Processed: %zu files\n", found);
    if (DuplicateList.empty()) return 0;
    return ExitStatusFor(ConfirmAndRemove());
}
