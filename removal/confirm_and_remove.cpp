#include "removal/confirm_and_remove.h"

#include <wx/log.h>

#include "app/platform.h"
#include "app/report_output.h"
#include "app/scan_state.h"
#include "removal/read_answer.h"
#include "removal/remove_duplicates.h"

namespace {

unsigned long long Kilobytes(uint64_t bytes) { return static_cast<unsigned long long>(bytes >> 10); }

}  // namespace

RemovalOutcome RemoveDuplicates() {
    size_t removed = 0, left = 0;
    uint64_t freed = 0;
    DeferStopSignals(true);
    for (const Duplicate& duplicate : DuplicateList) {
        if (StopSignalReceived() != 0) break;
        if (RemoveDuplicate(duplicate)) {
            ++removed;
            freed += duplicate.file.size;
        } else {
            ++left;
        }
    }
    const int signal = StopSignalReceived();
    if (signal != 0) {
        wxLogWarning("Interrupted: %zu duplicates were removed (%llu kbytes), %zu were left in place and "
                     "%zu were not tried", removed, Kilobytes(freed), left, DuplicateList.size() - removed - left);
        wxLog::FlushActive();
        EndBySignal(signal);
    }
    DeferStopSignals(false);
    wxLogMessage("Removed %zu duplicates (%llu kbytes); %zu left in place", removed, Kilobytes(freed), left);
    return left == 0 ? RemovalOutcome::AllRemoved : RemovalOutcome::SomeLeft;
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
    DiscardTypedInput(discarded);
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

// The answer at a terminal. The question has been asked where the person sees it unless
// `askAgain`; it is asked again on standard error whenever another program had the terminal.
Answer AnswerAtTheTerminal(bool askAgain, int& error) {
    for (;;) {
        if (askAgain) {
            SayIfDiscarded(WaitForTheTerminal());
            ShowQuestionOnStandardError();
        }
        const Answer answer = ReadAnswer(error);
        if (answer != Answer::TerminalTaken) return answer;
        askAgain = true;
    }
}

}  // namespace

RemovalOutcome ConfirmAndRemove() {
    const bool terminal = StandardInputIsTerminal();
    const bool reportOnTerminal = StandardOutputIsTerminal();
    if (terminal && reportOnTerminal) DiscardWhatWasTypedBefore();
    PrintQuestion();
    int error = 0;
    if (!ReportWritten(error)) {
        LogSystemError(error, "Cannot write the report to standard output; nothing was removed");
        return RemovalOutcome::ReportLost;
    }
    if (terminal && !reportOnTerminal && !ReportReadThroughAPipe()) return RemovalOutcome::ReportLost;
    switch (terminal ? AnswerAtTheTerminal(!reportOnTerminal, error) : ReadAnswer(error)) {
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
        case Answer::ReadError:
            LogSystemError(error, "Cannot read the answer from standard input; nothing was removed");
            return RemovalOutcome::InputFailed;
        case Answer::Yes:
            break;
    }
    if (!terminal && !ReportStillBeingRead()) return RemovalOutcome::ReportLost;
    return RemoveDuplicates();
}
