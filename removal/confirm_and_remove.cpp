#include "removal/confirm_and_remove.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <iostream>

#include <wx/log.h>

#include "app/platform.h"
#include "app/scan_state.h"

namespace {

enum class Answer { Yes, No, EndOfInput, ReadError };

// A failed read ends the extraction just as the end of input does; only the stream under
// std::cin (standard input, synchronised with stdio) keeps the difference, and its errno.
Answer ReadAnswer(int& error) {
    char c = 0;
    errno = 0;
    while (std::cin >> c) {
        if (c == 'y' || c == 'Y') return Answer::Yes;
        if (c == 'n' || c == 'N') return Answer::No;
    }
    error = errno;
    return std::cin.bad() || std::ferror(stdin) ? Answer::ReadError : Answer::EndOfInput;
}

// Some network and FUSE file systems show one entry under two paths with different inode
// numbers, so that the identity check cannot tell it from a copy, and removing it would take
// the kept file with it. So the duplicate is first renamed aside in its own directory: if the
// kept file went with it, it is put back; otherwise the renamed entry is removed.
bool RemoveUnlessItIsTheKeptFile(const std::string& path, const FileRecord& keptFile, const std::string& keptPath) {
    std::string aside;
    int error = EEXIST;
    for (unsigned n = 0; error == EEXIST && n < 100; ++n) {
        aside = JoinPath(DirectoryOf(path), ".sorvane-removal-" + std::to_string(n));
        error = RenameWithoutReplacing(path, aside);
    }
    if (error != 0) {
        wxLogSysError(error, "Cannot remove '%s'", PathForLog(path));
        return false;
    }
    FileStatus status;
    if (StatPath(keptPath, status) != 0 || !StillAsRecorded(keptFile, status)) {
        error = RenameWithoutReplacing(aside, path);
        wxLogError("'%s' is left in place: it and '%s' are one file under two names", PathForLog(path),
                   PathForLog(keptPath));
        if (error != 0) wxLogSysError(error, "Cannot put it back from '%s'", PathForLog(aside));
        return false;
    }
    error = RemoveFile(aside);
    if (error != 0) {
        wxLogSysError(error, "Cannot remove '%s'", PathForLog(path));
        if (RenameWithoutReplacing(aside, path) != 0) wxLogError("It is now named '%s'", PathForLog(aside));
        return false;
    }
    return true;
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
    return RemoveUnlessItIsTheKeptFile(path, keptFile, keptPath);
}

}  // namespace

RemovalOutcome ConfirmAndRemove() {
    std::printf("Remove duplicated files? (y/n)\n");
    // Whoever answers through a pipe must see the question before being asked to answer it.
    std::fflush(stdout);
    int readError = 0;
    switch (ReadAnswer(readError)) {
        case Answer::No:
            return RemovalOutcome::Declined;
        case Answer::EndOfInput:
            wxLogWarning("No answer on standard input; nothing was removed");
            return RemovalOutcome::NoAnswer;
        case Answer::ReadError:
            wxLogSysError(readError, "Cannot read the answer from standard input; nothing was removed");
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
