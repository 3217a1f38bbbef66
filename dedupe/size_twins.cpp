#include "dedupe/size_twins.h"

#include <algorithm>
#include <tuple>

#include "app/scan_state.h"
#include "dedupe/content_hash.h"
#include "dedupe/grouping.h"
#include "dedupe/parallel_for.h"

namespace {

bool SameFile(const FileRecord& a, const FileRecord& b) {
    return a.device == b.device && a.inode == b.inode;
}

// Flags one run of records of equal size. Runs are short except for very common sizes such
// as 0, so sorting each one by identity costs little.
void MarkRun(std::vector<uint32_t>::iterator begin, std::vector<uint32_t>::iterator end) {
    std::sort(begin, end, [](uint32_t a, uint32_t b) {
        const FileRecord& ra = FileList[a];
        const FileRecord& rb = FileList[b];
        return std::tie(ra.device, ra.inode, a) < std::tie(rb.device, rb.inode, b);
    });
    size_t distinctFiles = 0;
    for (auto it = begin; it != end; ++it) {
        if (it == begin || !SameFile(FileList[*it], FileList[*(it - 1)])) ++distinctFiles;
    }
    if (distinctFiles < 2) return;
    for (auto it = begin; it != end; ++it) {
        FileList[*it].hasSizeTwin = it == begin || !SameFile(FileList[*it], FileList[*(it - 1)]);
    }
}

void EraseRecordsWhere(bool (*erase)(const FileRecord&)) {
    FileList.erase(std::remove_if(FileList.begin(), FileList.end(), erase), FileList.end());
}

}  // namespace

void MarkSizeTwins() {
    for (FileRecord& record : FileList) record.hasSizeTwin = false;
    std::vector<uint32_t> order = OrderBySize(FileList);
    for (size_t begin = 0; begin < order.size();) {
        const size_t end = EndOfSizeRun(FileList, order, begin);
        if (end - begin >= 2) MarkRun(order.begin() + begin, order.begin() + end);
        begin = end;
    }
}

void PruneAndHash() {
    EraseRecordsWhere([](const FileRecord& record) { return !record.hasSizeTwin; });
    ParallelFor(FileList.size(), ReadThreadCount(), [](size_t i) {
        const ContentHash hash = HashFileContents(FileList[i], HASH_PREFIX_SIZE);
        FileList[i].hash = hash.value;
        FileList[i].readError = hash.error;
    });
    for (const FileRecord& record : FileList) {
        if (record.readError != 0) LogReadFailure(record);
    }
    EraseRecordsWhere([](const FileRecord& record) { return record.readError != 0; });
}
