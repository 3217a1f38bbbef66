#include "removal/confirm_and_remove.h"

#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include <wx/log.h>

#include "base/out_of_memory.h"
#include "base/platform/platform.h"
#include "base/report_output.h"
#include "base/scan_state.h"
#include "removal/read_answer.h"
#include "removal/remove_duplicate.h"
#include "removal/remove_in_parallel.h"

namespace {

// What the removal did, for the lines that say so.
struct RemovalCounts {
    size_t removed = 0;
    size_t linked = 0;  // of the removed, those that had another hard link, which keeps their bytes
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

// ", which freed 12 kbytes", and which of them freed nothing; empty when none was removed.
std::string WhatWasFreed(const RemovalCounts& counts) {
    if (counts.removed == 0) return "";
    std::string text = ", which freed " + Kilobytes(counts.freed);
    if (counts.linked == 0) return text;
    if (counts.removed == 1) return text + " (it had another hard link, which still holds its bytes)";
    if (counts.linked == 1) return text + " (1 of them had another hard link, which still holds its bytes)";
    return text + " (" + std::to_string(counts.linked) + " of them had other hard links, which still hold their bytes)";
}

// "; 1 kept file changed or went away as its copy was removed", or empty when none did.
std::string WhatWasLost(const RemovalCounts& counts) {
    if (counts.keptFilesLost == 0) return "";
    if (counts.keptFilesLost == 1) return "; 1 kept file changed or went away as its copy was removed";
    return "; " + std::to_string(counts.keptFilesLost) + " kept files changed or went away as their copies were removed";
}

// "Removed 3 duplicates, which freed 12 kbytes; 1 was left in place"
std::string SummaryLine(const RemovalCounts& counts) {
    const std::string removed =
        counts.removed == 0 ? "no duplicates" : Counted(counts.removed, "duplicate", "duplicates");
    return "Removed " + removed + WhatWasFreed(counts) + "; " + WasOrWere(counts.left) + " left in place" +
           WhatWasLost(counts);
}

// "1 duplicate was removed, which freed 4 kbytes; none was left in place and 5 were not tried"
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

}  // namespace

RemovalOutcome RemoveDuplicates() {
    DeferStopSignals(true);
    RemovalCounts counts;
    const std::vector<RemovalResult> results = RemoveInParallel(counts.keptFilesLost);
    size_t untried = 0;
    for (size_t i = 0; i < results.size(); ++i) {
        switch (results[i]) {
            case RemovalResult::Freed:
                ++counts.removed;
                counts.freed += DuplicateList[i].file.size;
                break;
            case RemovalResult::OtherLinksRemain:
                ++counts.removed;
                ++counts.linked;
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
// program had the terminal.
[[nodiscard]] int AnswerAtTheTerminal(bool askAgain, Answer& answer) {
    for (;;) {
        if (askAgain) {
            SayIfDiscarded(WaitForTheTerminal());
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
    PrintQuestion();
    int error = FlushReport();
    if (error != 0) {
        LogSystemError(error, "Cannot write the report to standard output; nothing was removed");
        return RemovalOutcome::ReportLost;
    }
    if (terminal && !reportOnTerminal && !ReportReadThroughAPipe()) return RemovalOutcome::ReportLost;
    Answer answer = Answer::EndOfInput;
    error = terminal ? AnswerAtTheTerminal(!reportOnTerminal, answer) : ReadAnswer(answer);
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
