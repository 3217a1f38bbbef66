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

namespace {

constexpr long NOT_A_DUPLICATE = -1;

// Runs of positions with equal size and hash, each in discovery order. Only these can hold
// duplicates, and only they are read again.
std::vector<std::vector<uint32_t>> CandidateGroups() {
    std::vector<uint32_t> order = OrderBySize(FileList);
    std::vector<std::vector<uint32_t>> groups;
    for (size_t begin = 0; begin < order.size();) {
        const size_t end = EndOfSizeRun(FileList, order, begin);
        std::sort(order.begin() + begin, order.begin() + end, [](uint32_t a, uint32_t b) {
            return std::tie(FileList[a].hash, a) < std::tie(FileList[b].hash, b);
        });
        for (size_t first = begin; first < end;) {
            size_t last = first + 1;
            while (last < end && FileList[order[last]].hash == FileList[order[first]].hash) ++last;
            if (last - first >= 2) groups.emplace_back(order.begin() + first, order.begin() + last);
            first = last;
        }
        begin = end;
    }
    return groups;
}

// Splits one candidate group into files of identical content. Each round keeps its earliest
// file and compares the rest with it; files that differ (a hash collision) go to the next
// round, files that fail drop out. keptOf[q] becomes the position q is a duplicate of.
void ConfirmGroup(std::vector<uint32_t> members, std::vector<long>& keptOf) {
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

void PrintDuplicateLine(size_t number, const FileRecord& file, const FileRecord& kept) {
    std::printf("%zu: %s [%llu]  (%s)\n", number, file.path.c_str(),
                static_cast<unsigned long long>(file.size), kept.path.c_str());
}

}  // namespace

void PairDuplicates() {
    DuplicateList.clear();
    std::printf("Duplicated files:\n");

    std::vector<long> keptOf(FileList.size(), NOT_A_DUPLICATE);
    const std::vector<std::vector<uint32_t>> groups = CandidateGroups();
    ParallelFor(groups.size(), ReadThreadCount(), [&](size_t g) { ConfirmGroup(groups[g], keptOf); });
    for (const FileRecord& record : FileList) {
        if (record.readError != 0) LogReadFailure(record);
    }

    std::vector<std::pair<long, uint32_t>> pairs;  // (kept, duplicate): the report's order
    for (uint32_t q = 0; q < keptOf.size(); ++q) {
        if (keptOf[q] != NOT_A_DUPLICATE) pairs.emplace_back(keptOf[q], q);
    }
    std::sort(pairs.begin(), pairs.end());

    uint64_t totalBytes = 0;
    for (const auto& [kept, duplicate] : pairs) {
        const FileRecord& file = FileList[duplicate];
        totalBytes += file.size;
        DuplicateList.push_back({file, FileList[kept]});
        PrintDuplicateLine(DuplicateList.size(), file, FileList[kept]);
    }
    size_t kept = 0;
    for (size_t q = 0; q < FileList.size(); ++q) {
        if (keptOf[q] == NOT_A_DUPLICATE) FileList[kept++] = std::move(FileList[q]);
    }
    FileList.resize(kept);
    std::printf("\nTotal: %llu kbytes in %zu files\n", static_cast<unsigned long long>(totalBytes >> 10),
                DuplicateList.size());
}
