#include "dedupe/pair_duplicates.h"

#include <algorithm>
#include <cstdio>
#include <tuple>

#include "app/platform.h"
#include "app/scan_state.h"
#include "dedupe/compare_contents.h"
#include "dedupe/content_hash.h"
#include "dedupe/grouping.h"
#include "dedupe/parallel_for.h"
#include "dedupe/progress.h"

namespace {

// The runs of two or more positions with equal hash, each in position order.
// REQUIRES: `positions` in increasing order.
std::vector<std::vector<uint32_t>> RunsOfEqualHash(std::vector<uint32_t> positions) {
    std::stable_sort(positions.begin(), positions.end(),
                     [](uint32_t a, uint32_t b) { return FileList[a].hash < FileList[b].hash; });
    std::vector<std::vector<uint32_t>> runs;
    for (size_t first = 0; first < positions.size();) {
        size_t last = first + 1;
        while (last < positions.size() && FileList[positions[last]].hash == FileList[positions[first]].hash) ++last;
        if (last - first >= 2) runs.emplace_back(positions.begin() + first, positions.begin() + last);
        first = last;
    }
    return runs;
}

}  // namespace

std::vector<std::vector<uint32_t>> CandidateGroups() {
    std::vector<SizeOrdered> order = OrderBySize(FileList, PrintOf::Hash);
    std::vector<std::vector<uint32_t>> groups;
    for (size_t begin = 0; begin < order.size();) {
        const size_t end = EndOfSizeRun(order, begin);
        std::sort(order.begin() + begin, order.begin() + end, [](const SizeOrdered& a, const SizeOrdered& b) {
            return std::tie(a.print, a.position) < std::tie(b.print, b.position);
        });
        for (size_t first = begin; first < end;) {
            size_t last = first + 1;
            while (last < end && order[last].print == order[first].print) ++last;
            if (last - first >= 2) {
                std::vector<uint32_t> positions;
                for (size_t i = first; i < last; ++i) positions.push_back(order[i].position);
                for (std::vector<uint32_t>& run : RunsOfEqualHash(std::move(positions))) {
                    groups.push_back(std::move(run));
                }
            }
            first = last;
        }
        begin = end;
    }
    return groups;
}

namespace {

// Settles a group whose members all have the same content hash: each round keeps its
// earliest file and compares the rest with it; files that differ (a hash collision) go to the
// next round, files that fail drop out. keptOf[q] becomes the position q is a duplicate of.
void ConfirmEqualHashes(std::vector<uint32_t> members, std::vector<uint32_t>& keptOf) {
    std::vector<Comparison> results;
    while (members.size() >= 2) {
        const uint32_t kept = members.front();
        std::vector<FileRecord*> candidates;
        for (size_t i = 1; i < members.size(); ++i) candidates.push_back(&FileList[members[i]]);
        if (!CompareWithKept(FileList[kept], candidates, results)) {
            members.erase(members.begin());
            continue;
        }
        std::vector<uint32_t> different;
        for (size_t i = 1; i < members.size(); ++i) {
            if (results[i - 1] == Comparison::Same) keptOf[members[i]] = kept;
            if (results[i - 1] == Comparison::Different) different.push_back(members[i]);
        }
        members.swap(different);
    }
}

// A group too large to read side by side: the whole content hash of each member narrows it
// to groups of equal hashes first, each then confirmed against its earliest file.
void ConfirmLargeGroup(const std::vector<uint32_t>& members, std::vector<uint32_t>& keptOf) {
    std::vector<uint32_t> readable;
    for (uint32_t m : members) {
        FileRecord& record = FileList[m];
        if (record.size > HASH_PREFIX_SIZE) {
            const ContentHash hash = HashFileContents(record);
            record.hash = hash.value;
            record.readError = hash.error;
        }
        if (record.readError == 0) readable.push_back(m);
    }
    for (const std::vector<uint32_t>& same : RunsOfEqualHash(std::move(readable))) ConfirmEqualHashes(same, keptOf);
}

// Splits one group of equal size and prefix hash into files of identical content; in each,
// the earliest found stays. keptOf[q] becomes the position q is a duplicate of.
void SplitGroup(const std::vector<uint32_t>& members, std::vector<uint32_t>& keptOf) {
    if (members.size() > MAX_OPEN_PER_GROUP) {
        ConfirmLargeGroup(members, keptOf);
        return;
    }
    std::vector<FileRecord*> records;
    for (uint32_t m : members) records.push_back(&FileList[m]);
    for (const std::vector<size_t>& same : PartitionByContent(records)) {
        for (size_t i = 1; i < same.size(); ++i) keptOf[members[same[i]]] = members[same[0]];
    }
}

uint64_t GroupBytes(const std::vector<uint32_t>& members) { return FileList[members.front()].size * members.size(); }

// SplitGroup, counting the group's files and all its bytes as done when it is settled, also
// those that it did not need to read.
void ConfirmGroup(const std::vector<uint32_t>& members, std::vector<uint32_t>& keptOf) {
    const uint64_t before = BytesCountedOnThisThread();
    SplitGroup(members, keptOf);
    const uint64_t counted = BytesCountedOnThisThread() - before;
    const uint64_t bytes = GroupBytes(members);
    AddProgress(members.size(), bytes > counted ? bytes - counted : 0);
}

// Groups holding the most bytes are read first, so that no long read starts last.
std::vector<size_t> LargestFirst(const std::vector<std::vector<uint32_t>>& groups) {
    std::vector<size_t> order(groups.size());
    for (size_t g = 0; g < order.size(); ++g) order[g] = g;
    auto bytes = [&](size_t g) { return GroupBytes(groups[g]); };
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return bytes(a) > bytes(b); });
    return order;
}

void PrintDuplicateLine(size_t number, const FileRecord& file, const FileRecord& kept) {
    std::printf("%zu: %s [%llu]  (%s)\n", number, PathOf(file).c_str(),
                static_cast<unsigned long long>(file.size), PathOf(kept).c_str());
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
    uint64_t totalBytes = 0;
    uint32_t staying = 0;  // the position each file that stays will have
    for (uint32_t p = 0; p < n; ++p) {
        if (keptOf[p] != NOT_A_DUPLICATE) continue;
        for (uint32_t i = firstOfKept[p]; i < firstOfKept[p + 1]; ++i) {
            FileRecord& file = FileList[byKept[i]];
            totalBytes += file.size;
            PrintDuplicateLine(DuplicateList.size() + 1, file, FileList[p]);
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
    std::printf("Duplicated files:\n");

    std::vector<uint32_t> keptOf(FileList.size(), NOT_A_DUPLICATE);
    {
        const std::vector<std::vector<uint32_t>> groups = CandidateGroups();
        const std::vector<size_t> order = LargestFirst(groups);
        uint64_t files = 0, bytes = 0;
        for (const std::vector<uint32_t>& group : groups) {
            files += group.size();
            bytes += GroupBytes(group);
        }
        StartProgress("Comparing", files, bytes);
        ParallelFor(order.size(), ReadThreadCount(), [&](size_t i) { ConfirmGroup(groups[order[i]], keptOf); });
        FinishProgress();
    }
    for (const FileRecord& record : FileList) {
        if (record.readError != 0) LogReadFailure(record);
    }
    const uint64_t totalBytes = MoveDuplicatesOut(keptOf);
    std::printf("\nTotal: %llu kbytes in %zu files\n", static_cast<unsigned long long>(totalBytes >> 10),
                DuplicateList.size());
}
