// Minutes can pass between the report and the answer, and whoever owns a directory in the
// trees can change it meanwhile. Every check here is made on what will be removed, through
// descriptors of directories known to be the walked ones, so that a removal never takes the
// last copy of anything and never reaches outside the trees.
#include "removal/remove_duplicate.h"

#include <cerrno>
#include <string>

#include <wx/log.h>

#include "base/platform.h"
#include "base/scan_state.h"
#include "base/compare_contents.h"

namespace {

// An open directory of DirectoryQueue, closed when it goes.
struct WalkedDirectory {
    int fd = -1;
    WalkedDirectory() = default;
    WalkedDirectory(const WalkedDirectory&) = delete;
    WalkedDirectory& operator=(const WalkedDirectory&) = delete;
    ~WalkedDirectory() {
        if (fd >= 0) CloseFile(fd);
    }
};

// A file held for its removal, let go when it goes: a writer kept waiting goes on then.
struct HeldFile {
    RemovalHold hold;
    HeldFile() = default;
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;
    ~HeldFile() { CloseRemovalHold(hold); }
};

// Opens DirectoryQueue[index]: 0 when it is still the directory the walk listed,
// FILE_CHANGED_ERROR when it is another one, or the errno that kept it from being opened.
int OpenWalked(uint32_t index, WalkedDirectory& dir) {
    const QueuedDirectory& walked = DirectoryQueue[index];
    FileStatus status;
    const int error = OpenDirectory(walked.path, dir.fd, status);
    if (error != 0) return error;
    return status.directory && status.device == walked.device && status.inode == walked.inode ? 0
                                                                                              : FILE_CHANGED_ERROR;
}

// `whose` names the directory: "its directory" or "the directory of '<kept>', the copy that
// would stay".
void LogUnwalkedDirectory(int error, const std::string& path, const wxString& whose) {
    if (error == FILE_CHANGED_ERROR) {
        wxLogError("'%s' is left in place: %s is no longer the one that was walked", PathForLog(path), whose);
    } else {
        LogSystemError(error, "'%s' is left in place: %s cannot be opened", PathForLog(path), whose);
    }
}

// A file system that may show `a`'s and `b`'s files under other identities, with its article
// ("a fuse", "an overlay"), or empty when both only hold their own files. One whose kind
// cannot be asked could be any.
std::string ViewBetween(const WalkedDirectory& a, const WalkedDirectory& b) {
    std::string kind;
    if (ViewFileSystemKind(a.fd, kind) != 0) return "an unknown";
    if (kind.empty() && ViewFileSystemKind(b.fd, kind) != 0) return "an unknown";
    if (kind.empty()) return kind;
    return (std::string("aeiouAEIOU").find(kind[0]) != std::string::npos ? "an " : "a ") + kind;
}

// Compares the pair's bytes again, read afresh. Each file is checked against its record while
// it is read, so the caller first gives both records the status-change times seen just now.
// 0 when they are still the same, FILE_CHANGED_ERROR when they are not, or the errno that kept
// one of them from being read.
int SameBytesAgain(FileRecord& file, FileRecord& kept) {
    file.readError = 0;
    kept.readError = 0;
    const std::vector<FileRecord*> pair{&kept, &file};
    if (PartitionByContent(pair, 2).size() == 1) return 0;
    for (const FileRecord* record : pair) {
        if (record->readError != 0 && record->readError != FILE_CHANGED_ERROR) return record->readError;
    }
    return FILE_CHANGED_ERROR;
}

void LogInUse(const std::string& path) {
    wxLogError("'%s' is left in place: it is in use by another program", PathForLog(path));
}

void LogChanged(const std::string& path) {
    wxLogError("'%s' is left in place: it changed after it was compared", PathForLog(path));
}

// Why a removal that got as far as the held file did not happen.
void LogNotRemoved(int error, const std::string& path) {
    if (error == FILE_IN_USE_ERROR) {
        LogInUse(path);
    } else if (error == FILE_CHANGED_ERROR) {
        LogChanged(path);
    } else {
        LogSystemError(error, "Cannot remove '%s'", PathForLog(path));
    }
}

// Removes the held file by `name`, the name it has now, and tells what that freed.
RemovalResult RemoveHeldFile(const WalkedDirectory& dir, const std::string& name, HeldFile& held,
                             const std::string& path, int& error) {
    bool freed = false, writerRaced = false;
    error = RemoveHeld(dir.fd, name, held.hold, freed, writerRaced);
    if (error != 0) return RemovalResult::LeftInPlace;
    if (writerRaced) {
        wxLogWarning("'%s' was removed just as another program opened it for writing; what that program "
                     "writes to it now is lost when it closes it", PathForLog(path));
    }
    return freed ? RemovalResult::Freed : RemovalResult::OtherLinksRemain;
}

// Removal by name, where the directory has no room to rename. Without the rename, nothing
// tells whether the kept file would go with it on a file system that shows one file under
// two names; elsewhere, two identities are two files.
RemovalResult RemoveByName(const WalkedDirectory& dir, const FileRecord& file, const WalkedDirectory& keptDir,
                           const FileRecord& kept, const std::string& path) {
    const std::string view = ViewBetween(dir, keptDir);
    if (!view.empty()) {
        wxLogError("'%s' is left in place: its directory has no room to rename it aside before it is removed, "
                   "and on %s file system it and '%s' may be one file under two names",
                   PathForLog(path), view, PathForLog(PathOf(kept)));
        return RemovalResult::LeftInPlace;
    }
    HeldFile held;
    int error = OpenForRemoval(dir.fd, NameOf(file), held.hold);
    if (error == 0 && !StillAsRecorded(file, held.hold.status)) error = FILE_CHANGED_ERROR;
    if (error != 0) {
        LogNotRemoved(error, path);
        return RemovalResult::LeftInPlace;
    }
    const RemovalResult result = RemoveHeldFile(dir, NameOf(file), held, path, error);
    if (error != 0) LogNotRemoved(error, path);
    return result;
}

void PutBack(const WalkedDirectory& dir, const std::string& aside, const FileRecord& file, const std::string& path) {
    const int error = RenameAtWithoutReplacing(dir.fd, aside, NameOf(file));
    const wxString asidePath = PathForLog(JoinPath(DirectoryQueue[file.directory].path, aside));
    if (error == FILE_IN_USE_ERROR) {
        wxLogError("Cannot put '%s' back, as another program holds it; it is now named '%s'", PathForLog(path),
                   asidePath);
    } else if (error != 0) {
        LogSystemError(error, "Cannot put '%s' back; it is now named '%s'", PathForLog(path), asidePath);
    }
}

// The kept file, opened afresh through its directory: some file systems show one entry under
// two paths with different identities, and only a new open finds out that it went with the
// duplicate's rename.
bool KeptFileStillThere(const WalkedDirectory& dir, const FileRecord& kept) {
    FileStatus status;
    int fd = -1;
    if (OpenAt(dir.fd, NameOf(kept), status, fd) != 0) return false;
    CloseFile(fd);
    return StillAsRecorded(kept, status);
}

RemovalResult RemoveAside(const WalkedDirectory& dir, const FileRecord& file, const WalkedDirectory& keptDir,
                          const FileRecord& kept) {
    const std::string path = PathOf(file);
    std::string aside;
    int error = EEXIST;
    for (unsigned n = 0; error == EEXIST && n < 100; ++n) {
        aside = REMOVAL_NAME_PREFIX + std::to_string(n);
        error = RenameAtWithoutReplacing(dir.fd, NameOf(file), aside);
    }
    if (IsOutOfRoom(error)) return RemoveByName(dir, file, keptDir, kept, path);
    if (error != 0) {
        LogNotRemoved(error, path);
        return RemovalResult::LeftInPlace;
    }
    // Held from here on, a writer waits: what it wrote before shows in the status, and a rename
    // moves only the status-change time on.
    HeldFile held;
    error = OpenForRemoval(dir.fd, aside, held.hold);
    if (error == 0 && !SameFileAndContentTimes(file, held.hold.status)) error = FILE_CHANGED_ERROR;
    if (error != 0) {
        PutBack(dir, aside, file, path);
        LogNotRemoved(error, path);
        return RemovalResult::LeftInPlace;
    }
    if (!KeptFileStillThere(keptDir, kept)) {
        PutBack(dir, aside, file, path);
        wxLogError("'%s' is left in place: it and '%s' are one file under two names", PathForLog(path),
                   PathForLog(PathOf(kept)));
        return RemovalResult::LeftInPlace;
    }
    const RemovalResult result = RemoveHeldFile(dir, aside, held, path, error);
    if (error != 0) {
        PutBack(dir, aside, file, path);
        LogNotRemoved(error, path);
        return result;
    }
    // Between the last look at the kept file and the removal there is a moment that no order
    // of calls can close: a writer who rewrote or removed the kept file just then took the
    // last copy of what it held. That cannot be undone, but it must not pass unsaid.
    if (!KeptFileStillThere(keptDir, kept)) {
        wxLogError("'%s' changed or went away while its copy '%s' was being removed: what the two held may "
                   "now be gone", PathForLog(PathOf(kept)), PathForLog(path));
    }
    return result;
}

}  // namespace

RemovalResult RemoveDuplicate(const Duplicate& duplicate) {
    FileRecord file = duplicate.file;
    FileRecord kept = FileList[duplicate.kept];
    const std::string path = PathOf(file);
    WalkedDirectory dir, keptDir;
    int error = OpenWalked(file.directory, dir);
    if (error != 0) {
        LogUnwalkedDirectory(error, path, "its directory");
        return RemovalResult::LeftInPlace;
    }
    error = OpenWalked(kept.directory, keptDir);
    if (error != 0) {
        LogUnwalkedDirectory(error, path,
                             wxString::Format("the directory of '%s', the copy that would stay", PathForLog(PathOf(kept))));
        return RemovalResult::LeftInPlace;
    }
    FileStatus status, keptStatus;
    error = StatAt(dir.fd, NameOf(file), status);
    if (error != 0) {
        LogSystemError(error, "Cannot remove '%s'", PathForLog(path));
        return RemovalResult::LeftInPlace;
    }
    if (!SameFileAndContentTimes(file, status)) {
        LogChanged(path);
        return RemovalResult::LeftInPlace;
    }
    if (StatAt(keptDir.fd, NameOf(kept), keptStatus) != 0 || !SameFileAndContentTimes(kept, keptStatus)) {
        wxLogError("'%s' is left in place: '%s', the copy that would stay, changed or went away "
                   "after it was compared", PathForLog(path), PathForLog(PathOf(kept)));
        return RemovalResult::LeftInPlace;
    }
    if (DeviceOf(file) != DeviceOf(kept)) {
        const std::string view = ViewBetween(dir, keptDir);
        if (!view.empty()) {
            wxLogError("'%s' is left in place: it and '%s' are on different file systems, and %s file system "
                       "can show one file under two names, so they cannot be proven to be two copies",
                       PathForLog(path), PathForLog(PathOf(kept)), view);
            return RemovalResult::LeftInPlace;
        }
    }
    // A write within the tick of a recorded time, or one that set the times back, shows only
    // in the status-change time, if at all: then only the bytes can tell.
    if (file.changedLately || kept.changedLately || status.changedNs != file.changedNs ||
        keptStatus.changedNs != kept.changedNs) {
        file.changedNs = status.changedNs;
        kept.changedNs = keptStatus.changedNs;
        error = SameBytesAgain(file, kept);
        if (error == FILE_CHANGED_ERROR) {
            wxLogError("'%s' is left in place: it or '%s' changed after they were compared", PathForLog(path),
                       PathForLog(PathOf(kept)));
            return RemovalResult::LeftInPlace;
        }
        if (error != 0) {
            LogSystemError(error, "'%s' is left in place: it and '%s' could not be read again to compare them",
                           PathForLog(path), PathForLog(PathOf(kept)));
            return RemovalResult::LeftInPlace;
        }
    }
    return RemoveAside(dir, file, keptDir, kept);
}
