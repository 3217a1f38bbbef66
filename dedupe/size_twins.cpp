#include "dedupe/size_twins.h"

#include <algorithm>
#include <tuple>

#include "app/scan_state.h"
#include "dedupe/content_hash.h"
#include "dedupe/grouping.h"
#include "app/parallel_for.h"
#include "app/progress.h"

namespace {

bool SameFile(const FileRecord& a, const FileRecord& b) {
    return a.device == b.device && a.inode == b.inode;
}

// True when no earlier record of the run with the same print names the same file. Equal
// prints are rare but for records of one file, so only those reach back into the records.
bool FirstRecordOfItsFile(std::vector<SizeOrdered>::const_iterator samePrintBegin,
                          std::vector<SizeOrdered>::const_iterator it) {
    for (auto earlier = samePrintBegin; earlier != it; ++earlier) {
        if (SameFile(FileList[earlier->position], FileList[it->position])) return false;
    }
    return true;
}

// Flags the records of one run of equal size in `twin`: the first record of each file, when
// the run holds two files or more.
void MarkRun(std::vector<SizeOrdered>::iterator begin, std::vector<SizeOrdered>::iterator end,
             std::vector<bool>& twin) {
    std::sort(begin, end, [](const SizeOrdered& a, const SizeOrdered& b) {
        return std::tie(a.print, a.position) < std::tie(b.print, b.position);
    });
    size_t distinctFiles = 0;
    auto samePrintBegin = begin;
    for (auto it = begin; it != end; ++it) {
        if (it->print != samePrintBegin->print) samePrintBegin = it;
        twin[it->position] = FirstRecordOfItsFile(samePrintBegin, it);
        if (twin[it->position]) ++distinctFiles;
    }
    // One file under several names has no twin.
    if (distinctFiles < 2) {
        for (auto it = begin; it != end; ++it) twin[it->position] = false;
    }
}

void EraseRecordsWhere(bool (*erase)(const FileRecord&)) {
    FileList.erase(std::remove_if(FileList.begin(), FileList.end(), erase), FileList.end());
}

}  // namespace

void MarkSizeTwins() {
    std::vector<bool> twin(FileList.size(), false);
    {
        std::vector<SizeOrdered> order = OrderBySize(FileList, PrintOf::Identity);
        for (size_t begin = 0; begin < order.size();) {
            const size_t end = EndOfSizeRun(order, begin);
            if (end - begin >= 2) MarkRun(order.begin() + begin, order.begin() + end, twin);
            begin = end;
        }
    }
    for (size_t i = 0; i < FileList.size(); ++i) FileList[i].hasSizeTwin = twin[i];
}

void EraseRecordsWithoutSizeTwins() {
    EraseRecordsWhere([](const FileRecord& record) { return !record.hasSizeTwin; });
}

void PruneAndHash() {
    EraseRecordsWithoutSizeTwins();
    uint64_t bytes = 0;
    for (const FileRecord& record : FileList) bytes += std::min(record.size, HASH_PREFIX_SIZE);
    StartProgress("Reading", FileList.size(), bytes);
    ParallelFor(FileList.size(), ThreadsForOpenFiles(IoThreadCount(), 1), [](size_t i) {
        const ContentHash hash = HashFileContents(FileList[i], HASH_PREFIX_SIZE);
        FileList[i].hash = hash.value;
        FileList[i].readError = static_cast<int16_t>(hash.error);
        AddProgress(1, std::min(FileList[i].size, HASH_PREFIX_SIZE));
    });
    FinishProgress();
    for (const FileRecord& record : FileList) {
        if (record.readError != 0) LogReadFailure(record);
    }
    EraseRecordsWhere([](const FileRecord& record) { return record.readError != 0; });
}
