#include "removal/confirm_and_remove.h"

#include <cstdio>
#include <iostream>

#include <wx/log.h>

#include "app/platform.h"
#include "app/scan_state.h"

namespace {

enum class Answer { Yes, No, EndOfInput, ReadError };

Answer ReadAnswer() {
    char c = 0;
    while (std::cin >> c) {
        if (c == 'y' || c == 'Y') return Answer::Yes;
        if (c == 'n' || c == 'N') return Answer::No;
    }
    return std::cin.bad() ? Answer::ReadError : Answer::EndOfInput;
}

// Minutes can pass between the report and the answer. A duplicate is removed only while it is
// still the file that was compared and its kept file still holds the content it was compared
// with; anything else could delete the last copy.
bool RemoveIfUnchanged(const Duplicate& duplicate) {
    const std::string path = PathOf(duplicate.file);
    const FileRecord& keptFile = FileList[duplicate.kept];
    const std::string keptPath = PathOf(keptFile);
    FileStatus status;
    int error = StatPath(path, status);
    if (error != 0) {
        wxLogSysError(error, "Cannot remove '%s'", PathForLog(path));
        return false;
    }
    if (!StillAsRecorded(duplicate.file, status)) {
        wxLogError("'%s' is left in place: it changed after it was compared", PathForLog(path));
        return false;
    }
    error = StatPath(keptPath, status);
    if (error != 0 || !StillAsRecorded(keptFile, status)) {
        wxLogError("'%s' is left in place: '%s', the copy that would stay, changed or went away "
                   "after it was compared", PathForLog(path), PathForLog(keptPath));
        return false;
    }
    error = RemoveFile(path);
    if (error != 0) {
        wxLogSysError(error, "Cannot remove '%s'", PathForLog(path));
        return false;
    }
    return true;
}

}  // namespace

RemovalOutcome ConfirmAndRemove() {
    std::printf("Remove duplicated files? (y/n)\n");
    // Whoever answers through a pipe must see the question before being asked to answer it.
    std::fflush(stdout);
    switch (ReadAnswer()) {
        case Answer::No:
            return RemovalOutcome::Declined;
        case Answer::EndOfInput:
            wxLogWarning("No answer on standard input; nothing was removed");
            return RemovalOutcome::NoAnswer;
        case Answer::ReadError:
            wxLogError("Cannot read the answer from standard input; nothing was removed");
            return RemovalOutcome::InputFailed;
        case Answer::Yes:
            break;
    }
    bool allRemoved = true;
    for (const Duplicate& duplicate : DuplicateList) {
        if (!RemoveIfUnchanged(duplicate)) allRemoved = false;
    }
    return allRemoved ? RemovalOutcome::AllRemoved : RemovalOutcome::SomeLeft;
}
