#include "removal/remove_in_parallel.h"

#include <algorithm>
#include <new>
#include <unordered_map>
#include <utility>

#include <wx/log.h>

#include "base/compare_contents.h"
#include "base/out_of_memory.h"
#include "base/platform/platform.h"
#include "base/progress.h"
#include "base/scan_state.h"
#include "base/threads.h"

namespace {

// Directories of kept files that a thread holds open at most. Kept files come in report order,
// and the report runs through the kept files' directories one after another, so a few are
// enough; a small limit keeps a tree of any number of directories within the descriptors.
constexpr size_t MAX_KEPT_DIRECTORIES_HELD = 4;
// Besides its directories, what one removal holds open at its peak: the duplicate and the kept
// file, both held, and the kept file opened afresh once more to check that it is still there;
// or, while their bytes are compared again before the rename, both files, one of them for a
// moment with a second descriptor while it is located.
constexpr size_t FILES_OPEN_IN_A_REMOVAL = 3;

// Positions in DuplicateList, in report order, in rounds: the names of one file are removed
// one after another, never side by side, as each removal moves the file's status-change time
// and link count, which the checks of another name's removal would take for a change. A
// duplicate's n-th name in the report goes in round n; a tree without hard links has one round.
std::vector<std::vector<size_t>> RoundsOfNames() {
    std::vector<std::vector<size_t>> rounds(1);
    std::unordered_map<FileIdentity, size_t, FileIdentityHash> namesSoFar;
    for (const Duplicate& duplicate : DuplicateList) {
        if (duplicate.file.otherName) namesSoFar.emplace(IdentityOf(duplicate.file), 0);
    }
    for (size_t i = 0; i < DuplicateList.size(); ++i) {
        size_t round = 0;
        if (!namesSoFar.empty()) {
            const auto at = namesSoFar.find(IdentityOf(DuplicateList[i].file));
            if (at != namesSoFar.end()) round = at->second++;
        }
        if (round >= rounds.size()) rounds.resize(round + 1);
        rounds[round].push_back(i);
    }
    return rounds;
}

// The positions of `round`, one list for each directory of duplicates, each in report order;
// the lists in the order of their first duplicate in the report.
std::vector<std::vector<size_t>> DuplicatesByDirectory(const std::vector<size_t>& round) {
    std::vector<std::vector<size_t>> batches;
    std::unordered_map<uint32_t, size_t> batchOf;
    for (size_t i : round) {
        const auto [at, added] = batchOf.try_emplace(DirectoryOf(DuplicateList[i].file), batches.size());
        if (added) batches.emplace_back();
        batches[at->second].push_back(i);
    }
    return batches;
}

// One thread's batch of duplicates: removed in report order through the batch's directory,
// until a stop signal comes. Writes only the results and notes of its own positions.
void RemoveBatch(const std::vector<size_t>& batch, size_t keptCapacity, std::vector<RemovalResult>& results,
                 std::vector<std::pair<size_t, RemovalNote>>& notes) {
    RemovalDirectories dirs;
    dirs.keptCapacity = keptCapacity;
    HoldDirectoryOfDuplicates(DirectoryOf(DuplicateList[batch.front()].file), dirs);
    std::vector<RemovalNote> said;
    for (size_t position : batch) {
        if (StopSignalReceived() != 0 || MemoryRanOut()) return;
        said.clear();
        results[position] = RemoveDuplicate(DuplicateList[position], dirs, said);
        CountRemoval(results[position] != RemovalResult::LeftInPlace,
                     results[position] == RemovalResult::Freed ? DuplicateList[position].file.size : 0);
        for (RemovalNote& note : said) notes.emplace_back(position, std::move(note));
    }
}

void PrintNote(const RemovalNote& note) {
    if (note.error != 0) {
        LogSystemErrorLine(note.error, note.text);
    } else if (note.warning) {
        wxLogWarning("%s", note.text);
    } else {
        wxLogError("%s", note.text);
    }
}

void PrintNotesInReportOrder(std::vector<std::vector<std::pair<size_t, RemovalNote>>>& notes) {
    std::vector<std::pair<size_t, RemovalNote>*> inOrder;
    for (auto& batchNotes : notes) {
        for (auto& note : batchNotes) inOrder.push_back(&note);
    }
    // Stable: the notes of one duplicate keep the order in which it said them.
    std::stable_sort(inOrder.begin(), inOrder.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    for (const auto* note : inOrder) PrintNote(note->second);
}

}  // namespace

std::vector<RemovalResult> RemoveInParallel(size_t& keptFilesLost) {
    std::vector<RemovalResult> results(DuplicateList.size(), RemovalResult::NotTried);
    const unsigned threads =
        ThreadsForOpenFiles(RemovalThreadCount(), 1 + MAX_KEPT_DIRECTORIES_HELD + FILES_OPEN_IN_A_REMOVAL);
    const size_t perThread = OpenFilesPerThread(threads);
    const size_t keptCapacity =
        perThread > 1 + FILES_OPEN_IN_A_REMOVAL
            ? std::min(MAX_KEPT_DIRECTORIES_HELD, perThread - 1 - FILES_OPEN_IN_A_REMOVAL) : 1;
    std::vector<std::vector<std::pair<size_t, RemovalNote>>> notes;
    StartRemovalProgress(DuplicateList.size());
    try {
        for (const std::vector<size_t>& round : RoundsOfNames()) {
            const std::vector<std::vector<size_t>> batches = DuplicatesByDirectory(round);
            // A batch is one thread's alone, so each writes the notes of its own batch.
            const size_t first = notes.size();
            notes.resize(first + batches.size());
            ParallelFor(batches.size(), threads,
                        [&](size_t b) { RemoveBatch(batches[b], keptCapacity, results, notes[first + b]); });
            if (MemoryRanOut()) break;
        }
    } catch (const std::bad_alloc&) {
        // Every duplicate in hand was finished or put back; what was done is said below. The
        // rounds are made on this thread, whose shortage nobody else has noted.
        NoteMemoryRanOut();
    }
    FinishRemovalProgress();
    LetGoOfReadBuffers();  // of the comparisons made again
    // Counted before any is printed: a loss counts even when memory runs out while saying it.
    keptFilesLost = 0;
    for (const auto& batchNotes : notes) {
        for (const auto& note : batchNotes) {
            if (note.second.namesLoss) ++keptFilesLost;
        }
    }
    try {
        PrintNotesInReportOrder(notes);
    } catch (const std::bad_alloc&) {
        NoteMemoryRanOut();  // the notes said so far stand; the closing line counts the rest
    }
    return results;
}
