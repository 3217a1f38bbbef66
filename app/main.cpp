// sorvane: finds duplicate files under the given directories and, when asked, removes them.
#include <new>

#include "base/out_of_memory.h"
#include "base/platform/platform.h"
#include "base/progress.h"
#include "base/report_output.h"
#include "app/run_sequence.h"
#include "base/scan_state.h"
#include "dedupe/pair_duplicates.h"
#include "dedupe/size_twins.h"
#include "removal/confirm_and_remove.h"
#include "walk/browse_directory.h"

int main(int argc, char** argv) {
    try {
        SetUpPlatform();
        SetAsideMemoryForTheEnd();
        QueueStartingDirectories(argc, argv);
        PrintDirectoryBlock();
        WalkDirectoryQueue();
        const size_t found = FileList.size();
        PrintFound(found);
        CountProgressAgainst(found);
        MarkSizeTwins();
        PruneAndHash();
        PairDuplicates();
        PrintProcessed(found);
        if (DuplicateList.empty()) return ExitStatusFor(RemovalOutcome::NothingToRemove);
        return ExitStatusFor(ConfirmAndRemove());
    } catch (const std::bad_alloc&) {
        // From any phase but the removal, which ends a shortage of its own.
        return EndForWantOfMemory();
    }
}
