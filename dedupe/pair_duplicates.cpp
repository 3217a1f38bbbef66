#include "dedupe/pair_duplicates.h"

#include <algorithm>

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

uint64_t MoveDuplicatesOut(const std::vector<uint32_t>& keptOf) {
    // A counting sort by kept file; within one kept file the duplicates stay in position order.
    const size_t n = keptOf.size();
    std::vector<uint32_t> firstOfKept(n + 1, 0);
    for (uint32_t kept : keptOf) {
        if (kept != NOT_A_DUPLICATE) ++firstOfKept[kept + 1];
    }
    for (size_t p = 0; p < n; ++p) firstOfKept[p + 1] += firstOfKept[p];
    std::vector<uint32_t> byKept(firstOfKept[n]);
    {
        std::vector<uint32_t> next(firstOfKept.begin(), firstOfKept.end() - 1);
        for (uint32_t q = 0; q < n; ++q) {
            if (keptOf[q] != NOT_A_DUPLICATE) byKept[next[keptOf[q]]++] = q;
        }
    }
    DuplicateList.reserve(DuplicateList.size() + byKept.size());
    uint64_t totalBytes = 0;
    uint32_t staying = 0;  // the position each file that stays will have
    for (uint32_t p = 0; p < n; ++p) {
        if (keptOf[p] != NOT_A_DUPLICATE) continue;
        for (uint32_t i = firstOfKept[p]; i < firstOfKept[p + 1]; ++i) {
            FileRecord& file = FileList[byKept[i]];
            totalBytes += file.size;
            PrintDuplicateLine(DuplicateList.size() + 1, PathOf(file), file.size, PathOf(FileList[p]));
            DuplicateList.push_back({std::move(file), staying});
        }
        ++staying;
    }
    size_t next = 0;
    for (size_t q = 0; q < n; ++q) {
        if (keptOf[q] != NOT_A_DUPLICATE) continue;
        if (next != q) FileList[next] = std::move(FileList[q]);  // a string moved onto itself empties
        ++next;
    }
    FileList.resize(next);
    return totalBytes;
}

void PairDuplicates() {
    DuplicateList.clear();
    PrintDuplicatesHeading();

    std::vector<uint32_t> keptOf(FileList.size(), NOT_A_DUPLICATE);
    {
        const std::vector<std::vector<uint32_t>> groups = CandidateGroups();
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
    const uint64_t totalBytes = MoveDuplicatesOut(keptOf);
    PrintTotal(totalBytes, DuplicateList.size());
}
