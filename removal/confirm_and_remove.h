// Confirmation and removal: the question, the answer, and the removal of every duplicate.
#ifndef SORVANE_REMOVAL_CONFIRM_AND_REMOVE_H_
#define SORVANE_REMOVAL_CONFIRM_AND_REMOVE_H_

enum class RemovalOutcome {
    NothingToRemove,  // there were no duplicates, so nothing was asked
    ReportLost,       // the report or the question did not reach standard output
    Declined,         // the answer was n or N
    NoAnswer,         // standard input ended, or held no answer in its first bytes
    InputFailed,      // reading standard input failed before y, Y, n or N
    AllRemoved,       // the answer was y or Y and every listed duplicate is gone
    SomeLeft,         // the answer was y or Y and at least one listed duplicate is still there
    OutOfMemory,      // the answer was y or Y and memory ran out during the removal
    KeptFileLost,     // the answer was y or Y and at least one kept file changed or went away
                      // just as its copy was removed, whatever else became of the others
};

// Asks "Remove duplicated files? (y/n)" on standard output and reads the answer (read_answer.h).
// Just before the question is first shown, warns on standard error of the symbolic links in the
// trees (LinkList) that lead to a file a yes removes, told by the status of their targets, and
// of the empty files among the duplicates, which free nothing.
// Removes nothing unless every line of the report and the question reached standard output
// (otherwise it says so on standard error). At a terminal, what was typed before the question
// is thrown away, and the terminal is never read while another program holds it. When the
// report goes into a pipe and the answer comes from a terminal, it waits until the pipe's
// reader has taken all of the report, ends standard output so that a pager sees the end, and
// asks again on standard error once the processes that read the pipe have ended (where they
// cannot be found, once the terminal is given back in line mode); a reader that left before
// taking all of it means nothing is removed (ReportLost, or the end of the run while the
// reader is watched: EndTheRunWhenTheReaderLeaves). The watch ends once the answer is read. An
// answer from elsewhere is acted on only once the pipe's reader has taken all of the report
// and is still there. On y or Y removes every file of DuplicateList (RemoveInParallel: what
// it says comes in report order), then says on standard error how many were removed, what
// that freed, how many were left in place and, when any did, how many kept files changed or
// went away as their copy went. A stop signal during the removal lets every duplicate in hand
// be finished or put back, says how far it got, and ends the process as the signal does. When
// input ends, fails or holds no answer, says so and removes nothing.
// REQUIRES: PairDuplicates has filled DuplicateList, and FileList is as it left it.
RemovalOutcome ConfirmAndRemove();

// The removal part of ConfirmAndRemove, for every file of DuplicateList.
RemovalOutcome RemoveDuplicates();

#endif  // SORVANE_REMOVAL_CONFIRM_AND_REMOVE_H_
