// Times each phase of one run on the trees given, printing the phases' report to /dev/null.
// Usage: sorvane_phase_times DIR...
#include <chrono>
#include <cstdio>

#include "app/platform.h"
#include "app/report_output.h"
#include "app/run_sequence.h"
#include "app/scan_state.h"
#include "dedupe/pair_duplicates.h"
#include "dedupe/size_twins.h"
#include "walk/browse_directory.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

}  // namespace

int main(int argc, char** argv) {
    SetUpPlatform();
    FILE* report = std::fopen("/dev/null", "w");
    if (report == nullptr) return 1;
    SetReportStream(report);
    QueueStartingDirectories(argc, argv);
    auto start = Clock::now();
    WalkDirectoryQueue();
    std::fprintf(stderr, "walk      %8.3f s  %zu files in %zu directories\n", Seconds(start), FileList.size(),
                 DirectoryQueue.size());
    start = Clock::now();
    MarkSizeTwins();
    std::fprintf(stderr, "sizes     %8.3f s\n", Seconds(start));
    start = Clock::now();
    PruneAndHash();
    std::fprintf(stderr, "prefixes  %8.3f s  %zu size twins\n", Seconds(start), FileList.size());
    start = Clock::now();
    PairDuplicates();
    std::fprintf(stderr, "pairing   %8.3f s  %zu duplicates\n", Seconds(start), DuplicateList.size());
    return 0;
}
