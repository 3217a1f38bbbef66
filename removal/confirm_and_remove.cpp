#include "removal/confirm_and_remove.h"

#include <wx/log.h>

#include "base/platform.h"
#include "base/report_output.h"
#include "base/scan_state.h"
#include "removal/read_answer.h"
#include "removal/remove_duplicate.h"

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

RemovalOutcome ConfirmAndRemove() {
    PrintQuestion();
    int error = 0;
    if (!ReportWritten(error)) {
        LogSystemError(error, "Cannot write the report to standard output; nothing was removed");
        return RemovalOutcome::ReportLost;
    }
    if (StandardInputIsTerminal() && !StandardOutputIsTerminal()) ShowQuestionOnStandardError();
    switch (ReadAnswer(error)) {
        case Answer::No:
            return RemovalOutcome::Declined;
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
    return RemoveDuplicates();
}
