#include "removal/confirm_and_remove.h"

#include <cstdint>
#include <cstdio>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <wx/log.h>

#include "base/out_of_memory.h"
#include "base/platform/platform.h"
#include "base/progress.h"
#include "base/threads.h"
#include "base/report_output.h"
#include "base/scan_state.h"
#include "removal/read_answer.h"
#include "removal/remove_duplicate.h"
#include "removal/remove_in_parallel.h"

namespace {

// What the removal did, for the lines that say so.
struct RemovalCounts {
    size_t removed = 0;
    size_t linked = 0;  // of the removed, those whose file another hard link, not listed, keeps
    size_t left = 0;
    uint64_t freed = 0;  // bytes
    size_t keptFilesLost = 0;  // kept files that changed or went away as their copy was removed
};

std::string Counted(size_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// "1 kbyte", "12 kbytes": a duplicate under one kbyte frees "0 kbytes".
std::string Kilobytes(uint64_t bytes) { return Counted(static_cast<size_t>(bytes >> 10), "kbyte", "kbytes"); }

// "none was", "1 was", "3 were"
std::string WasOrWere(size_t count) {
    if (count == 0) return "none was";
    return std::to_string(count) + (count == 1 ? " was" : " were");
}

// ", which freed 12 kbytes (12.0 KiB)", and which of them freed nothing; empty when none was
// removed.
std::string WhatWasFreed(const RemovalCounts& counts) {
    if (counts.removed == 0) return "";
    const std::string text = ", which freed " + Kilobytes(counts.freed) + " (" + InBinaryUnits(counts.freed);
    if (counts.linked == 0) return text + ")";
    if (counts.removed == 1) return text + "; it had another hard link, which still holds its bytes)";
    if (counts.linked == 1) return text + "; 1 of them had another hard link, which still holds its bytes)";
    return text + "; " + std::to_string(counts.linked) + " of them had other hard links, which still hold their bytes)";
}

// "; 1 kept file changed or went away as its copy was removed", or empty when none did.
std::string WhatWasLost(const RemovalCounts& counts) {
    if (counts.keptFilesLost == 0) return "";
    if (counts.keptFilesLost == 1) return "; 1 kept file changed or went away as its copy was removed";
    return "; " + std::to_string(counts.keptFilesLost) + " kept files changed or went away as their copies were removed";
}

// "Removed 3 duplicates, which freed 12 kbytes (12.0 KiB); 1 was left in place"
std::string SummaryLine(const RemovalCounts& counts) {
    const std::string removed =
        counts.removed == 0 ? "no duplicates" : Counted(counts.removed, "duplicate", "duplicates");
    return "Removed " + removed + WhatWasFreed(counts) + "; " + WasOrWere(counts.left) + " left in place" +
           WhatWasLost(counts);
}

// "1 duplicate was removed, which freed 4 kbytes (4.0 KiB); none was left in place and 5 were
// not tried"
std::string HowFarItGot(const RemovalCounts& counts, size_t untried) {
    const std::string removed = counts.removed == 0 ? "no duplicate was"
                                : counts.removed == 1 ? "1 duplicate was"
                                                      : std::to_string(counts.removed) + " duplicates were";
    return removed + " removed" + WhatWasFreed(counts) + "; " + WasOrWere(counts.left) + " left in place and " +
           WasOrWere(untried) + " not tried" + WhatWasLost(counts);
}

// "Interrupted: 1 duplicate was removed, which freed 4 kbytes; none was left in place and 5
// were not tried"
std::string InterruptedLine(const RemovalCounts& counts, size_t untried) {
    return "Interrupted: " + HowFarItGot(counts, untried);
}

// The removal's closing line when memory ran out during it, on standard error: "Not enough
// memory to go on; " and how far it got, or, when even that line finds no memory, that it
// stopped without saying how far.
void SayWantOfMemory(const RemovalCounts& counts, size_t untried) {
    try {
        wxLogError("Not enough memory to go on; %s", HowFarItGot(counts, untried));
        wxLog::FlushActive();
    } catch (const std::bad_alloc&) {
        std::fputs("Error: Not enough memory to go on; the removal stopped\n", stderr);
    }
}

// The closing line of a removal that memory did not cut short; a stop signal received
// meanwhile ends the process here.
RemovalOutcome SayHowItEnded(const RemovalCounts& counts, size_t untried) {
    const int signal = StopSignalReceived();
    if (signal != 0) {
        wxLogWarning("%s", InterruptedLine(counts, untried));
        wxLog::FlushActive();
        EndBySignal(signal);
    }
    DeferStopSignals(false);
    wxLogMessage("%s", SummaryLine(counts));
    if (counts.keptFilesLost != 0) return RemovalOutcome::KeptFileLost;
    return counts.left == 0 ? RemovalOutcome::AllRemoved : RemovalOutcome::SomeLeft;
}

// The files that the removal of one of their listed names freed, of those listed under more
// than one name: the other names' removals, which left a name behind, freed them all the same.
// Empty when no file was listed under two names.
std::unordered_set<FileIdentity, FileIdentityHash> FreedFilesOfSeveralNames(const std::vector<RemovalResult>& results) {
    std::unordered_set<FileIdentity, FileIdentityHash> several, freed;
    for (const Duplicate& duplicate : DuplicateList) {
        if (duplicate.file.otherName) several.insert(IdentityOf(duplicate.file));
    }
    if (several.empty()) return freed;
    for (size_t i = 0; i < results.size(); ++i) {
        const FileIdentity id = IdentityOf(DuplicateList[i].file);
        if (results[i] == RemovalResult::Freed && several.count(id) != 0) freed.insert(id);
    }
    return freed;
}

}  // namespace

RemovalOutcome RemoveDuplicates() {
    DeferStopSignals(true);
    RemovalCounts counts;
    const std::vector<RemovalResult> results = RemoveInParallel(counts.keptFilesLost);
    std::unordered_set<FileIdentity, FileIdentityHash> freedFiles;
    try {
        freedFiles = FreedFilesOfSeveralNames(results);
    } catch (const std::bad_alloc&) {
        NoteMemoryRanOut();  // the files of several names then count as kept by another link
    }
    size_t untried = 0;
    for (size_t i = 0; i < results.size(); ++i) {
        switch (results[i]) {
            case RemovalResult::Freed:
                ++counts.removed;
                counts.freed += DuplicateList[i].file.size;
                break;
            case RemovalResult::OtherLinksRemain:
                ++counts.removed;
                if (freedFiles.empty() || freedFiles.count(IdentityOf(DuplicateList[i].file)) == 0) ++counts.linked;
                break;
            case RemovalResult::LeftInPlace:
                ++counts.left;
                break;
            case RemovalResult::NotTried:
                ++untried;
                break;
        }
    }
    // From here on a shortage is said here, never by the run's end, which would say that
    // nothing was removed.
    try {
        if (!MemoryRanOut()) return SayHowItEnded(counts, untried);
    } catch (const std::bad_alloc&) {
        NoteMemoryRanOut();
    }
    SayWantOfMemory(counts, untried);
    if (StopSignalReceived() != 0) EndBySignal(StopSignalReceived());
    DeferStopSignals(false);
    // A loss named outranks the want of memory: content may be gone.
    if (counts.keptFilesLost != 0) return RemovalOutcome::KeptFileLost;
    return RemovalOutcome::OutOfMemory;
}

namespace {

// The links shown by name in the warning of links left dangling; the rest are counted.
constexpr size_t LINKS_NAMED = 5;

// For each link of LinkList, the identity of the regular file it leads to, or none: looked up
// by status alone, side by side, as a tree may hold tens of thousands of links.
std::vector<FileIdentity> TargetsOfLinks(std::vector<char>& leadsToAFile) {
    std::vector<FileIdentity> targets(LinkList.size(), FileIdentity{0, 0});
    leadsToAFile.assign(LinkList.size(), 0);
    ParallelFor(LinkList.size(), IoThreadCount(), [&](size_t i) {
        FileStatus status;
        if (StatLinkTarget(PathOf(LinkList[i]), status) != 0 || !status.regular) return;
        targets[i] = {status.device, status.inode};
        leadsToAFile[i] = 1;
    });
    return targets;
}

// Warns of the links in the trees that lead to a file that a yes removes (by its identity, so
// whatever name of it the link names), naming the first few with the listed duplicate each
// leads to. Costs nothing in a tree without links.
void WarnOfLinksLeftDangling() {
    if (LinkList.empty()) return;
    std::vector<char> leadsToAFile;
    const std::vector<FileIdentity> targets = TargetsOfLinks(leadsToAFile);
    // Each target's first listed name; only the links' targets are looked for, not every
    // duplicate kept in a table.
    std::unordered_map<FileIdentity, size_t, FileIdentityHash> listedAt;
    for (size_t i = 0; i < targets.size(); ++i) {
        if (leadsToAFile[i]) listedAt.emplace(targets[i], SIZE_MAX);
    }
    if (listedAt.empty()) return;
    for (size_t d = 0; d < DuplicateList.size(); ++d) {
        const auto at = listedAt.find(IdentityOf(DuplicateList[d].file));
        if (at != listedAt.end() && at->second == SIZE_MAX) at->second = d;
    }
    std::vector<std::pair<size_t, size_t>> dangling;  // link, duplicate
    for (size_t i = 0; i < targets.size(); ++i) {
        if (!leadsToAFile[i]) continue;
        const size_t d = listedAt.at(targets[i]);
        if (d != SIZE_MAX) dangling.emplace_back(i, d);
    }
    if (dangling.empty()) return;
    if (dangling.size() == 1) {
        wxLogWarning("1 symbolic link in the trees points to a file a yes removes, and would be left dangling:");
    } else {
        wxLogWarning("%zu symbolic links in the trees point to files a yes removes, and would be left dangling:",
                     dangling.size());
    }
    for (size_t n = 0; n < dangling.size() && n < LINKS_NAMED; ++n) {
        wxLogMessage("  %s -> %s", PathForLog(PathOf(LinkList[dangling[n].first])),
                     PathForLog(PathOf(DuplicateList[dangling[n].second].file)));
    }
    if (dangling.size() > LINKS_NAMED) wxLogMessage("  and %zu more", dangling.size() - LINKS_NAMED);
}

// Empty files are duplicates of one another, but some matter by their names alone (a
// package's __init__.py, a marker that a program looks for).
void WarnOfEmptyDuplicates() {
    size_t empty = 0;
    for (const Duplicate& duplicate : DuplicateList) empty += duplicate.file.size == 0;
    if (empty == 1) {
        wxLogWarning("1 of the listed duplicates is an empty file: removing it frees no space, only its name");
    } else if (empty > 1) {
        wxLogWarning("%zu of the listed duplicates are empty files: removing them frees no space, only their names",
                     empty);
    }
}

// What a yes would do beyond freeing space, said once, on standard error, where the person who
// answers reads it just before the question; standard output stays the report.
struct WarningsBeforeTheQuestion {
    bool given = false;
    void GiveOnce() {
        if (given) return;
        given = true;
        WarnOfLinksLeftDangling();
        WarnOfEmptyDuplicates();
        wxLog::FlushActive();
    }
};

// A line typed before the question was thrown away: whoever typed it learns why nothing came
// of it.
void SayIfDiscarded(bool discarded) {
    if (discarded) wxLogWarning("What was typed before the question is not taken as its answer");
}

// The question is asked only once what was typed before it is gone: a line typed while the
// scan ran was not an answer to a question nobody had seen.
void DiscardWhatWasTypedBefore() {
    bool discarded = false;
    // A terminal that cannot be flushed any more has gone: the read that follows meets its end.
    static_cast<void>(DiscardTypedInput(discarded));
    SayIfDiscarded(discarded);
}

// At a terminal whose report goes into a pipe (a pager, most likely): waits until the pipe's
// reader has taken all of the report, then ends standard output so that a pager sees the end
// of it. False when the reader left before it had it all.
bool ReportReadThroughAPipe() {
    switch (WaitForTheReportToBeRead()) {
        case ReportReader::GoneEarly:
            wxLogError("The report was not read to its end; nothing was removed");
            return false;
        case ReportReader::ReadAll:
            EndReport();
            return true;
        default:
            return true;
    }
}

// For a yes from a script: acted on only once all of the report was read by a reader that is
// still there, since one that left may have taken it without anybody seeing it.
bool ReportStillBeingRead() {
    switch (WaitForTheReportToBeRead()) {
        case ReportReader::GoneEarly:
        case ReportReader::GoneAfterAll:
            wxLogError("The report's reader has gone before the answer; nothing was removed");
            return false;
        default:
            return true;
    }
}

// The answer at a terminal, as ReadAnswer gives it. The question has been asked where the
// person sees it unless `askAgain`; it is asked again on standard error whenever another
// program had the terminal. The report's reader has the terminal for as long as it lives: a
// pager gives it back in line mode to a command run from it, whose lines are its own.
[[nodiscard]] int AnswerAtTheTerminal(bool askAgain, WarningsBeforeTheQuestion& warnings, Answer& answer) {
    for (;;) {
        if (askAgain) {
            WaitForTheReportsReaderToEnd();
            SayIfDiscarded(WaitForTheTerminal());
            warnings.GiveOnce();
            ShowQuestionOnStandardError();
        }
        const int error = ReadAnswer(answer);
        if (error != 0 || answer != Answer::TerminalTaken) return error;
        askAgain = true;
    }
}

}  // namespace

RemovalOutcome ConfirmAndRemove() {
    const bool terminal = StandardInputIsTerminal();
    const bool reportOnTerminal = StandardOutputIsTerminal();
    if (terminal && reportOnTerminal) DiscardWhatWasTypedBefore();
    // Where the question is shown on standard error, once the terminal is free, the warnings
    // wait for it too: a pager holds the terminal until then.
    WarningsBeforeTheQuestion warnings;
    if (!terminal || reportOnTerminal) {
        (void)FlushReport();  // the report first, on a terminal they share; a failure is told below
        warnings.GiveOnce();
    }
    PrintQuestion();
    int error = FlushReport();
    if (error != 0) {
        LogSystemError(error, "Cannot write the report to standard output; nothing was removed");
        return RemovalOutcome::ReportLost;
    }
    if (terminal && !reportOnTerminal && !ReportReadThroughAPipe()) return RemovalOutcome::ReportLost;
    Answer answer = Answer::EndOfInput;
    error = terminal ? AnswerAtTheTerminal(!reportOnTerminal, warnings, answer) : ReadAnswer(answer);
    // A reader that leaves from now on is the concern of what the answer leads to.
    StopWatchingTheReader();
    if (error != 0) {
        LogSystemError(error, "Cannot read the answer from standard input; nothing was removed");
        return RemovalOutcome::InputFailed;
    }
    switch (answer) {
        case Answer::No:
            return RemovalOutcome::Declined;
        case Answer::TerminalTaken:  // not at the end of AnswerAtTheTerminal
        case Answer::EndOfInput:
            wxLogWarning("No answer on standard input; nothing was removed");
            return RemovalOutcome::NoAnswer;
        case Answer::NoAnswerInBound:
            wxLogWarning("No answer in the first %zu bytes of standard input; nothing was removed",
                         MAX_INPUT_WITHOUT_ANSWER);
            return RemovalOutcome::NoAnswer;
        case Answer::Yes:
            break;
    }
    if (!terminal && !ReportStillBeingRead()) return RemovalOutcome::ReportLost;
    return RemoveDuplicates();
}
