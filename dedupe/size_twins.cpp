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

// Two records of one name: the same entry of the same directory, however the path to it was
// spelt (a starting directory given twice, or below another one). Directories are told apart
// by identity, so two paths that lead to one directory are one.
bool SameName(const FileRecord& a, const FileRecord& b) {
    const QueuedDirectory& dirA = DirectoryQueue[DirectoryOf(a)];
    const QueuedDirectory& dirB = DirectoryQueue[DirectoryOf(b)];
    if (dirA.device != dirB.device || dirA.inode != dirB.inode) return false;
    return a.nameAt == b.nameAt || NameOf(a) == NameOf(b);
}

// What the record of one file is among the records of a run of equal size.
enum Twin : char {
    NO_TWIN = 0,
    FIRST_RECORD,  // the first record of its file: a size twin, when the run holds two files
    OTHER_NAME,    // a later record of its file under a name of its own
};

// How run[at] stands to the earlier records of run[first, at): the first of its file, another
// name of a file met before, or a record of a name met before (NO_TWIN). Equal fingerprints
// are rare but for records of one file, so only those reach back into the records.
Twin TwinOf(const std::vector<Fingerprinted>& run, size_t first, size_t at) {
    const FileRecord& record = FileList[run[at].position];
    Twin twin = FIRST_RECORD;
    for (size_t earlier = first; earlier < at; ++earlier) {
        const FileRecord& before = FileList[run[earlier].position];
        if (!SameFile(before, record)) continue;
        if (SameName(before, record)) return NO_TWIN;
        twin = OTHER_NAME;
    }
    return twin;
}

// Marks the records of the run order[begin, end) of equal size in `twin`, when the run holds
// two files or more. `run` is room to sort it in.
void MarkRun(const std::vector<uint32_t>& order, size_t begin, size_t end, std::vector<char>& twin,
             std::vector<Fingerprinted>& run) {
    SortByFingerprint(order, begin, end, FingerprintOf::Identity, run);
    size_t distinctFiles = 0;
    for (size_t first = 0, last; first < run.size(); first = last) {
        last = EndOfRun(run, first, run.size(),
                        [](const Fingerprinted& a, const Fingerprinted& b) { return a.fingerprint == b.fingerprint; });
        for (size_t at = first; at < last; ++at) {
            twin[run[at].position] = TwinOf(run, first, at);
            if (twin[run[at].position] == FIRST_RECORD) ++distinctFiles;
        }
    }
    // One file under several names has no twin.
    if (distinctFiles < 2) {
        for (const Fingerprinted& record : run) twin[record.position] = NO_TWIN;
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
    for (size_t i = 0; i < FileList.size(); ++i) {
        FileList[i].hasSizeTwin = twin[i] == FIRST_RECORD;
        FileList[i].otherName = twin[i] == OTHER_NAME;
    }
}

void EraseRecordsWithoutSizeTwins() {
    OtherNameList.clear();
    for (const FileRecord& record : FileList) {
        if (record.otherName) OtherNameList.push_back(record);
    }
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
