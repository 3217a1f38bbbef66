// Times each phase of one run on the trees given, printing the phases' report to /dev/null,
// with the peak memory of the process so far after each.
// Usage: sorvane_phase_times DIR...
#include <sys/resource.h>

#include <chrono>
#include <cstdio>

#include "base/platform/platform.h"
#include "base/report_output.h"
#include "app/run_sequence.h"
#include "base/scan_state.h"
#include "dedupe/pair_duplicates.h"
#include "dedupe/size_twins.h"
#include "walk/browse_directory.h"
#include "walk/listing_ahead.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

double PeakMiB() {
    // On Linux ru_maxrss is in KiB, so 204800 gives 200 MiB. It is a high-water mark that never
    // falls: a phase that needs less than an earlier one repeats the earlier figure.
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024;
}

}  // namespace

int main(int argc, char** argv) {
    SetUpPlatform();
    FILE* report = std::fopen("/dev/null", "w");
    if (report == nullptr) return 1;
    SetReportStream(report);
    QueueStartingDirectories(argc, argv);
    auto start = Clock::now();
    // The phases hand their work on through global lists such as FileList and DirectoryQueue, so
    // they have to run in this order.
    WalkDirectoryQueue();
    std::fprintf(stderr, "walk      %8.3f s  %7.1f MiB  %zu files in %zu directories\n", Seconds(start), PeakMiB(),
                 FileList.size(), DirectoryQueue.size());
    const ListingAheadSummary ahead = LastListingAhead();
    // A total of 0 prints as 0% instead of being divided by. With 300 ms waited out of 400 ms the
    // line ends in 75% of 0.400 s.
    std::fprintf(stderr, "listing   %u threads while the listings kept the processors busy, %u started, %u at once "
                 "at most, widened %u times; the %u listings timed waited %.0f%% of their %.3f s\n",
                 ahead.usual, ahead.started, ahead.widest, ahead.widened, ahead.measured,
                 ahead.tookNs > 0 ? 100.0 * static_cast<double>(ahead.waitedNs) / static_cast<double>(ahead.tookNs) : 0.0,
                 static_cast<double>(ahead.tookNs) / 1e9);
    // Restarted after the printing, so that the lines above are not charged to the next phase.
    start = Clock::now();
    MarkSizeTwins();
    std::fprintf(stderr, "sizes     %8.3f s  %7.1f MiB\n", Seconds(start), PeakMiB());
    start = Clock::now();
    PruneAndHash();
    std::fprintf(stderr, "prefixes  %8.3f s  %7.1f MiB  %zu size twins\n", Seconds(start), PeakMiB(), FileList.size());
    start = Clock::now();
    PairDuplicates();
    std::fprintf(stderr, "pairing   %8.3f s  %7.1f MiB  %zu duplicates\n", Seconds(start), PeakMiB(),
                 DuplicateList.size());
    return 0;
}
