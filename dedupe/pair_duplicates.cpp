#include "dedupe/pair_duplicates.h"

#include <algorithm>
#include <utility>

#include "base/threads.h"
#include "base/progress.h"
#include "base/report_output.h"
#include "base/scan_state.h"
#include "base/compare_contents.h"
#include "dedupe/content_hash.h"
#include "dedupe/grouping.h"

namespace {

// The runs of two or more positions with equal hash, each in position order.
// REQUIRES: `positions` in increasing order.
std::vector<std::vector<uint32_t>> RunsOfEqualHash(std::vector<uint32_t> positions) {
    std::stable_sort(positions.begin(), positions.end(),
                     [](uint32_t a, uint32_t b) { return FileList[a].prefixHash < FileList[b].prefixHash; });
    std::vector<std::vector<uint32_t>> runs;
    for (size_t first = 0, last; first < positions.size(); first = last) {
        last = EndOfRun(positions, first, positions.size(),
                        [](uint32_t a, uint32_t b) { return FileList[a].prefixHash == FileList[b].prefixHash; });
        if (last - first >= 2) runs.emplace_back(positions.begin() + first, positions.begin() + last);
    }
    return runs;
}

// The groups of the run order[begin, end) of equal sizes, added to `groups`. `run` is room to
// sort it in.
void GroupsOfSizeRun(const std::vector<uint32_t>& order, size_t begin, size_t end, std::vector<Fingerprinted>& run,
                     std::vector<std::vector<uint32_t>>& groups) {
    SortByFingerprint(order, begin, end, FingerprintOf::Hash, run);
    for (size_t from = 0, to; from < run.size(); from = to) {
        to = EndOfRun(run, from, run.size(),
                      [](const Fingerprinted& a, const Fingerprinted& b) { return a.fingerprint == b.fingerprint; });
        if (to - from < 2) continue;
        std::vector<uint32_t> positions;
        for (size_t i = from; i < to; ++i) positions.push_back(run[i].position);
        for (std::vector<uint32_t>& equal : RunsOfEqualHash(std::move(positions))) groups.push_back(std::move(equal));
    }
}

}  // namespace

std::vector<std::vector<uint32_t>> CandidateGroups() {
    std::vector<uint32_t> order = OrderBySize();
    // Each thread's groups are kept apart, then joined in order.
    const size_t pieces = 4 * ComputeThreadCount();
    std::vector<std::vector<std::vector<uint32_t>>> found(pieces);
    std::vector<std::vector<Fingerprinted>> runs(pieces);
    ForEachSizeRun(order, pieces, [&](size_t piece, size_t begin, size_t end) {
        if (end - begin >= 2) GroupsOfSizeRun(order, begin, end, runs[piece], found[piece]);
        LetGoOfLongRun(runs[piece]);
    });
    std::vector<std::vector<uint32_t>> groups;
    for (std::vector<std::vector<uint32_t>>& some : found) {
        for (std::vector<uint32_t>& group : some) groups.push_back(std::move(group));
    }
    return groups;
}

namespace {

// Splits one group of equal size and prefix hash into files of identical content; in each,
// the earliest found stays. keptOf[q] becomes the position q is a duplicate of.
void SplitGroup(const std::vector<uint32_t>& members, size_t openAtOnce, std::vector<uint32_t>& keptOf) {
    std::vector<FileRecord*> records;
    for (uint32_t m : members) records.push_back(&FileList[m]);
    for (const std::vector<size_t>& same : PartitionByContent(records, openAtOnce)) {
        for (size_t i = 1; i < same.size(); ++i) keptOf[members[same[i]]] = members[same[0]];
    }
}

uint64_t GroupBytes(const std::vector<uint32_t>& members) { return FileList[members.front()].size * members.size(); }

// SplitGroup, counting the group's files and all its bytes as done when it is settled, also
// those that it did not need to read or count on the way.
void ConfirmGroup(const std::vector<uint32_t>& members, size_t openAtOnce, std::vector<uint32_t>& keptOf) {
    const uint64_t filesBefore = FilesCountedOnThisThread();
    const uint64_t bytesBefore = BytesCountedOnThisThread();
    SplitGroup(members, openAtOnce, keptOf);
    const uint64_t files = FilesCountedOnThisThread() - filesBefore;
    const uint64_t bytes = BytesCountedOnThisThread() - bytesBefore;
    const uint64_t groupBytes = GroupBytes(members);
    AddProgress(members.size() > files ? members.size() - files : 0, groupBytes > bytes ? groupBytes - bytes : 0);
}

// What opening, checking and closing one file costs, as the bytes that could be read meanwhile
// from the page cache.
constexpr uint64_t OPEN_COST_IN_BYTES = 32 * 1024;

// The longest groups to settle are read first, so that none starts last: those holding the
// most bytes, and those of the most files, such as a tree's thousands of empty files.
std::vector<size_t> CostliestFirst(const std::vector<std::vector<uint32_t>>& groups) {
    std::vector<uint64_t> cost(groups.size());
    for (size_t g = 0; g < groups.size(); ++g) cost[g] = GroupBytes(groups[g]) + groups[g].size() * OPEN_COST_IN_BYTES;
    std::vector<size_t> order(groups.size());
    for (size_t g = 0; g < order.size(); ++g) order[g] = g;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return cost[a] > cost[b]; });
    return order;
}

// Threads that read groups, and how many files each may hold open: at least two, or nothing
// can be compared, and never so many that a file fails for want of a descriptor.
struct Readers {
    unsigned threads;
    size_t openAtOnce;
};

Readers ReadersForOpenFiles() {
    const unsigned threads = ThreadsForOpenFiles(IoThreadCount(), 2);
    return {threads, std::max<size_t>(2, std::min(MAX_OPEN_PER_GROUP, OpenFilesPerThread(threads)))};
}

}  // namespace

namespace {

// Positions of the duplicates, in increasing order.
std::vector<uint32_t> DuplicatePositions(const std::vector<uint32_t>& keptOf) {
    std::vector<uint32_t> duplicates;
    for (uint32_t q = 0; q < keptOf.size(); ++q) {
        if (keptOf[q] != NOT_A_DUPLICATE) duplicates.push_back(q);
    }
    return duplicates;
}

// Indices into `duplicates` in report order: by kept file, then by duplicate.
std::vector<uint32_t> ReportOrder(const std::vector<uint32_t>& duplicates, const std::vector<uint32_t>& keptOf) {
    std::vector<uint32_t> report(duplicates.size());
    for (uint32_t r = 0; r < report.size(); ++r) report[r] = r;
    std::stable_sort(report.begin(), report.end(),
                     [&](uint32_t a, uint32_t b) { return keptOf[duplicates[a]] < keptOf[duplicates[b]]; });
    return report;
}

// The position that the file at `position`, which stays, has once the duplicates are out.
uint32_t StayingPosition(uint32_t position, const std::vector<uint32_t>& duplicates) {
    const auto before = std::lower_bound(duplicates.begin(), duplicates.end(), position) - duplicates.begin();
    return position - static_cast<uint32_t>(before);
}

uint64_t PrintReport(const std::vector<uint32_t>& duplicates, const std::vector<uint32_t>& report,
                     const std::vector<uint32_t>& keptOf) {
    uint64_t totalBytes = 0;
    for (size_t line = 0; line < report.size(); ++line) {
        const uint32_t q = duplicates[report[line]];
        totalBytes += FileList[q].size;
        PrintDuplicateLine(DuplicateList.size() + line + 1, PathOf(FileList[q]), FileList[q].size,
                           PathOf(FileList[keptOf[q]]));
    }
    return totalBytes;
}

// Moves the duplicates to the end of DuplicateList in report order; keptAt[r] is where the
// file that duplicates[r] duplicates will be. FileList is emptied from its front as the
// records leave it, so that no record is held twice at any moment: the duplicates go out in
// position order, and are then put in report order where they are.
void MoveOut(const std::vector<uint32_t>& duplicates, const std::vector<uint32_t>& report,
             const std::vector<uint32_t>& keptAt) {
    const size_t first = DuplicateList.size();
    DuplicateList.reserve(first + duplicates.size());
    ChunkedList<FileRecord> staying;
    for (uint32_t q = 0, next = 0; !FileList.empty(); ++q) {
        if (next < duplicates.size() && duplicates[next] == q) {
            DuplicateList.push_back({std::move(FileList.front()), keptAt[next]});
            ++next;
        } else {
            staying.push_back(std::move(FileList.front()));
        }
        FileList.pop_front();
    }
    FileList.swap(staying);
    // destination[r]: where the duplicate now at first + r belongs, less first.
    std::vector<uint32_t> destination(report.size());
    for (uint32_t line = 0; line < report.size(); ++line) destination[report[line]] = line;
    for (uint32_t r = 0; r < destination.size(); ++r) {
        while (destination[r] != r) {
            const uint32_t there = destination[r];
            std::swap(DuplicateList[first + r], DuplicateList[first + there]);
            std::swap(destination[r], destination[there]);
        }
    }
}

}  // namespace

uint64_t MoveDuplicatesOut(std::vector<uint32_t> keptOf) {
    const std::vector<uint32_t> duplicates = DuplicatePositions(keptOf);
    const std::vector<uint32_t> report = ReportOrder(duplicates, keptOf);
    const uint64_t totalBytes = PrintReport(duplicates, report, keptOf);
    std::vector<uint32_t> keptAt(duplicates.size());
    for (size_t r = 0; r < duplicates.size(); ++r) keptAt[r] = StayingPosition(keptOf[duplicates[r]], duplicates);
    // Gone before the records move, the moment that holds the most.
    std::vector<uint32_t>().swap(keptOf);
    MoveOut(duplicates, report, keptAt);
    return totalBytes;
}

void PairDuplicates() {
    DuplicateList.clear();
    PrintDuplicatesHeading();

    std::vector<uint32_t> keptOf;
    {
        const std::vector<std::vector<uint32_t>> groups = CandidateGroups();
        // Made only now: while the groups are found, the size order takes its room.
        keptOf.assign(FileList.size(), NOT_A_DUPLICATE);
        const std::vector<size_t> order = CostliestFirst(groups);
        uint64_t files = 0, bytes = 0;
        for (const std::vector<uint32_t>& group : groups) {
            files += group.size();
            bytes += GroupBytes(group);
        }
        const Readers readers = ReadersForOpenFiles();
        StartProgress("Comparing", files, bytes);
        ParallelFor(order.size(), readers.threads,
                    [&](size_t i) { ConfirmGroup(groups[order[i]], readers.openAtOnce, keptOf); });
        FinishProgress();
    }
    for (const FileRecord& record : FileList) {
        if (record.readError != 0) LogReadFailure(record);
    }
    const uint64_t totalBytes = MoveDuplicatesOut(std::move(keptOf));
    PrintTotal(totalBytes, DuplicateList.size());
}
