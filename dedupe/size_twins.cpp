#include "dedupe/size_twins.h"

#include <algorithm>

#include "base/threads.h"
#include "base/progress.h"
#include "base/scan_state.h"
#include "dedupe/content_hash.h"
#include "dedupe/grouping.h"

namespace {

bool SameFile(const FileRecord& a, const FileRecord& b) {
    return a.inode == b.inode && DeviceOf(a) == DeviceOf(b);
}

// True when no earlier record of run[first, at) names the same file as run[at]. Equal
// fingerprints are rare but for records of one file, so only those reach back into the records.
bool FirstRecordOfItsFile(const std::vector<Fingerprinted>& run, size_t first, size_t at) {
    for (size_t earlier = first; earlier < at; ++earlier) {
        if (SameFile(FileList[run[earlier].position], FileList[run[at].position])) return false;
    }
    return true;
}

// Flags the records of the run order[begin, end) of equal size in `twin`: the first record of
// each file, when the run holds two files or more. `run` is room to sort it in.
void MarkRun(const std::vector<uint32_t>& order, size_t begin, size_t end, std::vector<char>& twin,
             std::vector<Fingerprinted>& run) {
    SortByFingerprint(order, begin, end, FingerprintOf::Identity, run);
    size_t distinctFiles = 0;
    for (size_t first = 0, last; first < run.size(); first = last) {
        last = EndOfRun(run, first, run.size(),
                        [](const Fingerprinted& a, const Fingerprinted& b) { return a.fingerprint == b.fingerprint; });
        for (size_t at = first; at < last; ++at) {
            twin[run[at].position] = FirstRecordOfItsFile(run, first, at);
            if (twin[run[at].position]) ++distinctFiles;
        }
    }
    // One file under several names has no twin.
    if (distinctFiles < 2) {
        for (const Fingerprinted& record : run) twin[record.position] = false;
    }
}

void EraseRecordsWhere(bool (*erase)(const FileRecord&)) {
    FileList.erase(std::remove_if(FileList.begin(), FileList.end(), erase), FileList.end());
}

}  // namespace

void MarkSizeTwins() {
    std::vector<char> twin(FileList.size(), 0);  // not vector<bool>: threads set elements side by side
    {
        std::vector<uint32_t> order = OrderBySize();
        // A million records make a hundred thousand runs, each on its own.
        const size_t pieces = 4 * ComputeThreadCount();
        std::vector<std::vector<Fingerprinted>> runs(pieces);
        ForEachSizeRun(order, pieces, [&](size_t piece, size_t begin, size_t end) {
            if (end - begin >= 2) MarkRun(order, begin, end, twin, runs[piece]);
            LetGoOfLongRun(runs[piece]);
        });
    }
    for (size_t i = 0; i < FileList.size(); ++i) FileList[i].hasSizeTwin = twin[i] != 0;
}

void EraseRecordsWithoutSizeTwins() {
    EraseRecordsWhere([](const FileRecord& record) { return !record.hasSizeTwin; });
}

void PruneAndHash() {
    EraseRecordsWithoutSizeTwins();
    std::vector<uint32_t> unread;
    uint64_t bytes = 0;
    for (uint32_t i = 0; i < FileList.size(); ++i) {
        if (!PrefixUnread(FileList[i])) continue;
        unread.push_back(i);
        bytes += std::min(FileList[i].size, HASH_PREFIX_SIZE);
    }
    StartProgress("Reading", unread.size(), bytes);
    ParallelFor(unread.size(), ThreadsForOpenFiles(IoThreadCount(), 1), [&unread](size_t i) {
        FileRecord& record = FileList[unread[i]];
        ContentHash hash;
        SetReadError(record, HashFileContents(record, hash, HASH_PREFIX_SIZE));
        record.prefixHash = hash.value;
        AddProgress(1, std::min(record.size, HASH_PREFIX_SIZE));
    });
    FinishProgress();
    for (const FileRecord& record : FileList) {
        if (record.readError != 0) LogReadFailure(record);
    }
    EraseRecordsWhere([](const FileRecord& record) { return record.readError != 0; });
}
