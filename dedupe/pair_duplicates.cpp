#include "dedupe/pair_duplicates.h"

#include <algorithm>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "base/threads.h"
#include "base/failure.h"
#include "base/progress.h"
#include "base/report_output.h"
#include "base/scan_state.h"
#include "base/compare_contents.h"
#include "dedupe/content_hash.h"
#include "dedupe/grouping.h"

namespace {

// Adds to `groups` the runs of two or more of `positions` with equal hash, each in position
// order.
// REQUIRES: `positions` in increasing order.
void AddRunsOfEqualHash(std::vector<uint32_t>& positions, CandidateGroupList& groups) {
    REQUIRES(std::is_sorted(positions.begin(), positions.end()));
    std::stable_sort(positions.begin(), positions.end(),
                     [](uint32_t a, uint32_t b) { return FileList[a].prefixHash < FileList[b].prefixHash; });
    for (size_t first = 0, last; first < positions.size(); first = last) {
        last = EndOfRun(positions, first, positions.size(),
                        [](uint32_t a, uint32_t b) { return FileList[a].prefixHash == FileList[b].prefixHash; });
        if (last - first < 2) continue;
        groups.members.insert(groups.members.end(), positions.begin() + first, positions.begin() + last);
        groups.ends.push_back(static_cast<uint32_t>(groups.members.size()));
    }
}

// The groups of the run order[begin, end) of equal sizes, added to `groups`. `run` is room to
// sort it in.
void GroupsOfSizeRun(const std::vector<uint32_t>& order, size_t begin, size_t end, std::vector<Fingerprinted>& run,
                     CandidateGroupList& groups) {
    SortByFingerprint(order, begin, end, FingerprintOf::Hash, run);
    std::vector<uint32_t> positions;
    for (size_t from = 0, to; from < run.size(); from = to) {
        to = EndOfRun(run, from, run.size(),
                      [](const Fingerprinted& a, const Fingerprinted& b) { return a.fingerprint == b.fingerprint; });
        if (to - from < 2) continue;
        positions.clear();
        for (size_t i = from; i < to; ++i) positions.push_back(run[i].position);
        AddRunsOfEqualHash(positions, groups);
    }
}

// Appends the groups of `some` to `groups`, and lets go of `some`'s room.
void JoinGroups(CandidateGroupList& some, CandidateGroupList& groups) {
    const uint32_t before = static_cast<uint32_t>(groups.members.size());
    groups.members.insert(groups.members.end(), some.members.begin(), some.members.end());
    for (uint32_t end : some.ends) groups.ends.push_back(before + end);
    some = CandidateGroupList();
}

}  // namespace

CandidateGroupList CandidateGroups() {
    std::vector<uint32_t> order = OrderBySize();
    // Each thread's groups are kept apart, then joined in order.
    const size_t pieces = 4 * ComputeThreadCount();
    std::vector<CandidateGroupList> found(pieces);
    std::vector<std::vector<Fingerprinted>> runs(pieces);
    ForEachSizeRun(order, pieces, [&](size_t piece, size_t begin, size_t end) {
        if (end - begin >= 2) GroupsOfSizeRun(order, begin, end, runs[piece], found[piece]);
        LetGoOfLongRun(runs[piece]);
    });
    std::vector<uint32_t>().swap(order);
    CandidateGroupList groups;
    size_t members = 0, count = 0;
    for (const CandidateGroupList& some : found) {
        members += some.members.size();
        count += some.ends.size();
    }
    groups.members.reserve(members);
    groups.ends.reserve(count);
    for (CandidateGroupList& some : found) JoinGroups(some, groups);
    return groups;
}

namespace {

// Splits one group of equal size and prefix hash into files of identical content, each with
// its kept copy (KeptCopyOf). keptOf[i] becomes the position that the group's i-th member is a
// duplicate of.
void SplitGroup(const GroupMembers& members, size_t openAtOnce, uint32_t* keptOf) {
    std::vector<FileRecord*> records;
    for (size_t i = 0; i < members.count; ++i) records.push_back(&FileList[members.first[i]]);
    for (const std::vector<size_t>& same : PartitionByContent(records, openAtOnce)) {
        const uint32_t kept = KeptCopyOf(members.first, same);
        for (size_t member : same) {
            if (members.first[member] != kept) keptOf[member] = kept;
        }
    }
}

uint64_t GroupBytes(const GroupMembers& members) { return FileList[members.first[0]].size * members.count; }

// SplitGroup, counting the group's files and all its bytes as done when it is settled, also
// those that it did not need to read or count on the way.
void ConfirmGroup(const GroupMembers& members, size_t openAtOnce, uint32_t* keptOf) {
    const uint64_t filesBefore = FilesCountedOnThisThread();
    const uint64_t bytesBefore = BytesCountedOnThisThread();
    SplitGroup(members, openAtOnce, keptOf);
    const uint64_t files = FilesCountedOnThisThread() - filesBefore;
    const uint64_t bytes = BytesCountedOnThisThread() - bytesBefore;
    const uint64_t groupBytes = GroupBytes(members);
    AddProgress(members.count > files ? members.count - files : 0, groupBytes > bytes ? groupBytes - bytes : 0);
}

// The longest groups to settle are read first, so that none starts last: those holding the
// most bytes, and those of the most files, such as a tree's thousands of empty files.
std::vector<uint32_t> CostliestFirst(const CandidateGroupList& groups) {
    std::vector<uint64_t> cost(groups.ends.size());
    for (size_t g = 0; g < cost.size(); ++g) {
        const GroupMembers members = MembersOf(groups, g);
        cost[g] = GroupBytes(members) + members.count * OPEN_COST_IN_BYTES;
    }
    std::vector<uint32_t> order(cost.size());
    for (uint32_t g = 0; g < order.size(); ++g) order[g] = g;
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return cost[a] > cost[b]; });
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

// A bit a record of FileList, set for the duplicates, so that they come out in position order
// without a sort, and how many are set before each 64 records, so that how many duplicates lie
// before any position takes no search.
struct DuplicateBits {
    std::vector<uint64_t> isDuplicate;
    std::vector<uint32_t> before;
};

DuplicateBits NoDuplicates() {
    DuplicateBits bits;
    bits.isDuplicate.assign((FileList.size() + 63) / 64, 0);
    return bits;
}

void MarkDuplicate(DuplicateBits& bits, uint32_t q) { bits.isDuplicate[q / 64] |= uint64_t{1} << q % 64; }

// REQUIRES: every duplicate is marked.
void CountDuplicates(DuplicateBits& bits) {
    bits.before.resize(bits.isDuplicate.size());
    uint32_t count = 0;
    for (size_t w = 0; w < bits.isDuplicate.size(); ++w) {
        bits.before[w] = count;
        count += static_cast<uint32_t>(__builtin_popcountll(bits.isDuplicate[w]));
    }
}

// REQUIRES: CountDuplicates has run.
uint32_t DuplicatesBefore(const DuplicateBits& bits, uint32_t q) {
    const uint64_t below = bits.isDuplicate[q / 64] & ((uint64_t{1} << q % 64) - 1);
    return bits.before[q / 64] + static_cast<uint32_t>(__builtin_popcountll(below));
}

// Indices into found.positions in position order, but each other name right after the first
// name of its file: the order that a stable sort by kept file then keeps among one's duplicates.
std::vector<uint32_t> FileByFile(const DuplicatesFound& found) {
    const size_t count = found.positions.size();
    std::vector<uint32_t> order;
    order.reserve(count);
    if (found.sameFileAs.empty()) {
        for (uint32_t r = 0; r < count; ++r) order.push_back(r);
        return order;
    }
    // The other names of each first name, as lists that start at start[r], in position order.
    std::vector<uint32_t> start(found.firstNames + 1, 0);
    for (uint32_t first : found.sameFileAs) ++start[first + 1];
    for (size_t r = 0; r < found.firstNames; ++r) start[r + 1] += start[r];
    std::vector<uint32_t> others(found.sameFileAs.size());
    std::vector<uint32_t> at(start.begin(), start.end() - 1);
    for (size_t o = 0; o < found.sameFileAs.size(); ++o) {
        others[at[found.sameFileAs[o]]++] = static_cast<uint32_t>(found.firstNames + o);
    }
    for (uint32_t r = 0; r < found.firstNames; ++r) {
        order.push_back(r);
        for (uint32_t o = start[r]; o < start[r + 1]; ++o) order.push_back(others[o]);
    }
    return order;
}

// Indices into found.positions in report order: by kept file, then by duplicate. A radix
// sort by the kept file's position, stable, so that one kept file's duplicates stay in
// position order: a comparison sort of a million files' duplicates took 15 ms.
std::vector<uint32_t> ReportOrder(const DuplicatesFound& found) {
    constexpr unsigned DIGIT_BITS = 11;
    const size_t count = found.positions.size();
    std::vector<uint32_t> report = FileByFile(found), scratch(count);
    uint32_t highest = 0;
    for (uint32_t kept : found.kept) highest = std::max(highest, kept);
    std::vector<size_t> starts(size_t{1} << DIGIT_BITS);
    auto digit = [&](uint32_t r, unsigned shift) { return found.kept[r] >> shift & ((1u << DIGIT_BITS) - 1); };
    for (unsigned shift = 0; shift < 32 && highest >> shift != 0; shift += DIGIT_BITS) {
        std::fill(starts.begin(), starts.end(), 0);
        for (uint32_t r = 0; r < count; ++r) ++starts[digit(r, shift)];
        size_t start = 0;
        for (size_t& at : starts) start += std::exchange(at, start);
        for (uint32_t r : report) scratch[starts[digit(r, shift)]++] = r;
        report.swap(scratch);
    }
    return report;
}

// The report's lines are formatted side by side, this many at a time, each thread a piece of
// them, and printed in order by the calling thread: on one thread a million files' report took
// a tenth of a second, and all of it at once would hold as many bytes again as the records.
constexpr size_t LINES_AT_ONCE = 1 << 14;
constexpr size_t LINES_A_PIECE = 512;

uint64_t PrintReport(const DuplicatesFound& found, const std::vector<uint32_t>& report) {
    uint64_t totalBytes = 0;
    std::vector<std::string> pieces;
    std::vector<uint64_t> piecesBytes;
    for (size_t first = 0; first < report.size(); first += LINES_AT_ONCE) {
        const size_t last = std::min(report.size(), first + LINES_AT_ONCE);
        pieces.assign((last - first + LINES_A_PIECE - 1) / LINES_A_PIECE, std::string());
        piecesBytes.assign(pieces.size(), 0);
        ParallelFor(pieces.size(), ComputeThreadCount(), [&](size_t p) {
            const size_t begin = first + p * LINES_A_PIECE, end = std::min(last, begin + LINES_A_PIECE);
            for (size_t line = begin; line < end; ++line) {
                const FileRecord& duplicate = FileList[found.positions[report[line]]];
                piecesBytes[p] += duplicate.size;
                AppendDuplicateLine(pieces[p], DuplicateList.size() + line + 1, PathOf(duplicate), duplicate.size,
                                    PathOf(FileList[found.kept[report[line]]]));
            }
        });
        for (size_t p = 0; p < pieces.size(); ++p) {
            PrintLines(pieces[p]);
            totalBytes += piecesBytes[p];
        }
    }
    return totalBytes;
}

// Moves the duplicates to the end of DuplicateList in report order; keptAt[r] is where the
// file that duplicates[r] duplicates will be. The records go round FileList, out of its front
// and those that stay back in at its end, so that no record is held twice at any moment and
// the records that stay take the room of those before them, not fresh memory whose every page
// would fault in (half of this on a million files, when they went to a list of their own).
// The duplicates go out in position order, and are then put in report order where they are.
void MoveOut(const std::vector<uint32_t>& duplicates, const std::vector<uint32_t>& report,
             const std::vector<uint32_t>& keptAt) {
    const size_t first = DuplicateList.size();
    DuplicateList.reserve(first + duplicates.size());
    const size_t records = FileList.size();
    for (size_t q = 0, next = 0; q < records; ++q) {
        if (next < duplicates.size() && duplicates[next] == q) {
            DuplicateList.push_back({FileList.front(), keptAt[next]});
            ++next;
        } else {
            FileList.push_back(FileList.front());
        }
        FileList.pop_front();
    }
    FileList.shrink_to_fit();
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

DuplicatesFound DuplicatesOf(const CandidateGroupList& groups, const std::vector<uint32_t>& keptOf) {
    DuplicateBits bits = NoDuplicates();
    for (size_t i = 0; i < keptOf.size(); ++i) {
        if (keptOf[i] != NOT_A_DUPLICATE) MarkDuplicate(bits, groups.members[i]);
    }
    CountDuplicates(bits);
    DuplicatesFound found;
    for (size_t w = 0; w < bits.isDuplicate.size(); ++w) {
        for (uint64_t word = bits.isDuplicate[w]; word != 0; word &= word - 1) {
            found.positions.push_back(static_cast<uint32_t>(w * 64 + __builtin_ctzll(word)));
        }
    }
    found.kept.resize(found.positions.size());
    for (size_t i = 0; i < keptOf.size(); ++i) {
        if (keptOf[i] != NOT_A_DUPLICATE) found.kept[DuplicatesBefore(bits, groups.members[i])] = keptOf[i];
    }
    return found;
}

namespace {

// A name as its directory's identity and the entry: alike for every path that leads to it.
std::tuple<uint64_t, uint64_t, std::string> NameKey(const FileRecord& record) {
    const QueuedDirectory& dir = DirectoryQueue[DirectoryOf(record)];
    return {dir.device, dir.inode, NameOf(record)};
}

// The names of the files that could not be read, or changed, as they were compared. A name
// walked twice (a directory given with one above it) can lead to another file the second
// time, one put there meanwhile: it is left out once it was named so, not listed as another
// name of that file.
std::set<std::tuple<uint64_t, uint64_t, std::string>> NamesLeftOut() {
    std::set<std::tuple<uint64_t, uint64_t, std::string>> names;
    for (const FileRecord& record : FileList) {
        if (record.readError != 0) names.insert(NameKey(record));
    }
    return names;
}

}  // namespace

void AddOtherNames(DuplicatesFound& found) {
    found.firstNames = found.positions.size();
    found.sameFileAs.clear();
    if (OtherNameList.empty()) return;
    // Only the files that have other names are looked for among the duplicates: they are few.
    std::unordered_map<FileIdentity, uint32_t, FileIdentityHash> duplicateOf;
    for (const FileRecord& record : OtherNameList) duplicateOf.emplace(IdentityOf(record), NOT_A_DUPLICATE);
    for (uint32_t r = 0; r < found.firstNames; ++r) {
        const auto at = duplicateOf.find(IdentityOf(FileList[found.positions[r]]));
        if (at != duplicateOf.end()) at->second = r;
    }
    const std::set<std::tuple<uint64_t, uint64_t, std::string>> leftOut = NamesLeftOut();
    for (const FileRecord& record : OtherNameList) {
        const uint32_t first = duplicateOf.at(IdentityOf(record));
        if (first == NOT_A_DUPLICATE || leftOut.count(NameKey(record)) != 0) continue;
        FileList.push_back(record);
        found.positions.push_back(static_cast<uint32_t>(FileList.size() - 1));
        found.kept.push_back(found.kept[first]);
        found.sameFileAs.push_back(first);
    }
    std::vector<FileRecord>().swap(OtherNameList);
}

uint64_t MoveDuplicatesOut(DuplicatesFound found) {
    const std::vector<uint32_t> report = ReportOrder(found);
    const uint64_t totalBytes = PrintReport(found, report);
    // Where each kept file will be once the duplicates are out, in the room of where it is.
    std::vector<uint32_t>& keptAt = found.kept;
    DuplicateBits bits = NoDuplicates();
    for (uint32_t q : found.positions) MarkDuplicate(bits, q);
    CountDuplicates(bits);
    for (uint32_t& kept : keptAt) kept -= DuplicatesBefore(bits, kept);
    MoveOut(found.positions, report, keptAt);
    return totalBytes;
}

void PairDuplicates() {
    DuplicateList.clear();
    PrintDuplicatesHeading();

    DuplicatesFound found;
    {
        const CandidateGroupList groups = CandidateGroups();
        // One entry a member of a group, not one a record, made only now: while the groups are
        // found, the size order takes its room.
        std::vector<uint32_t> keptOf(groups.members.size(), NOT_A_DUPLICATE);
        const std::vector<uint32_t> order = CostliestFirst(groups);
        uint64_t bytes = 0;
        for (size_t g = 0; g < groups.ends.size(); ++g) bytes += GroupBytes(MembersOf(groups, g));
        const Readers readers = ReadersForOpenFiles();
        StartProgress("Comparing", groups.members.size(), bytes);
        ParallelFor(order.size(), readers.threads, [&](size_t i) {
            const GroupMembers members = MembersOf(groups, order[i]);
            ConfirmGroup(members, readers.openAtOnce, keptOf.data() + (members.first - groups.members.data()));
        });
        FinishProgress();
        LetGoOfReadBuffers();
        found = DuplicatesOf(groups, keptOf);
    }
    AddOtherNames(found);
    for (const FileRecord& record : FileList) {
        if (record.readError != 0) LogReadFailure(record);
    }
    const uint64_t totalBytes = MoveDuplicatesOut(std::move(found));
    PrintTotal(totalBytes, DuplicateList.size());
}
