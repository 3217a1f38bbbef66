// Minutes can pass between the report and the answer, and whoever owns a directory in the
// trees can change it meanwhile. Every check here is made on what will be removed, through
// descriptors of directories known to be the walked ones, so that a removal never takes the
// last copy of anything and never reaches outside the trees.
#include "removal/remove_duplicates.h"

#include <cerrno>
#include <string>

#include <wx/log.h>

#include "app/platform.h"
#include "app/scan_state.h"
#include "dedupe/compare_contents.h"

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

// Opens DirectoryQueue[index] if it is still the directory the walk listed.
bool OpenWalked(uint32_t index, WalkedDirectory& dir) {
    const QueuedDirectory& walked = DirectoryQueue[index];
    FileStatus status;
    if (OpenDirectory(walked.path, dir.fd, status) != 0) return false;
    return status.directory && status.device == walked.device && status.inode == walked.inode;
}

// The name of a file system that may show `a`'s and `b`'s files under other identities, or
// empty when both only hold their own files.
std::string ViewBetween(const WalkedDirectory& a, const WalkedDirectory& b) {
    std::string kind;
    if (ViewFileSystemKind(a.fd, kind) != 0) return "unknown";
    if (!kind.empty()) return kind;
    if (ViewFileSystemKind(b.fd, kind) != 0) return "unknown";
    return kind;
}

// The pair as it is now, both records taking the status-change time seen just now, after
// their bytes were compared again. False when they no longer hold the same bytes.
bool SameBytesAgain(FileRecord& file, FileRecord& kept) {
    const std::vector<FileRecord*> pair{&kept, &file};
    return PartitionByContent(pair, 2).size() == 1;
}

// Removal by name, where the directory has no room to rename: the same check as before a
// rename, just before the unlink.
bool RemoveByName(const WalkedDirectory& dir, const FileRecord& file, const std::string& path) {
    FileStatus status;
    int error = StatAt(dir.fd, file.name, status);
    if (error == 0 && !StillAsRecorded(file, status)) {
        wxLogError("'%s' is left in place: it changed after it was compared", PathForLog(path));
        return false;
    }
    if (error == 0) error = RemoveAt(dir.fd, file.name);
    if (error != 0) LogSystemError(error, "Cannot remove '%s'", PathForLog(path));
    return error == 0;
}

void PutBack(const WalkedDirectory& dir, const std::string& aside, const FileRecord& file, const std::string& path) {
    const int error = RenameAtWithoutReplacing(dir.fd, aside, file.name);
    if (error != 0) {
        LogSystemError(error, "Cannot put '%s' back; it is now named '%s'", PathForLog(path),
                      PathForLog(JoinPath(DirectoryQueue[file.directory].path, aside)));
    }
}

// The kept file, opened afresh through its directory: some file systems show one entry under
// two paths with different identities, and only a new open finds out that it went with the
// duplicate's rename.
bool KeptFileStillThere(const WalkedDirectory& dir, const FileRecord& kept) {
    FileStatus status;
    int fd = -1;
    if (OpenAt(dir.fd, kept.name, status, fd) != 0) return false;
    CloseFile(fd);
    return StillAsRecorded(kept, status);
}

bool RemoveAside(const WalkedDirectory& dir, const FileRecord& file, const WalkedDirectory& keptDir,
                 const FileRecord& kept) {
    const std::string path = PathOf(file);
    std::string aside;
    int error = EEXIST;
    for (unsigned n = 0; error == EEXIST && n < 100; ++n) {
        aside = REMOVAL_NAME_PREFIX + std::to_string(n);
        error = RenameAtWithoutReplacing(dir.fd, file.name, aside);
    }
    if (IsOutOfRoom(error)) return RemoveByName(dir, file, path);
    if (error != 0) {
        LogSystemError(error, "Cannot remove '%s'", PathForLog(path));
        return false;
    }
    // A rename moves the status-change time on; the rest must be as compared.
    FileStatus status;
    if (StatAt(dir.fd, aside, status) != 0 || !SameFileAndContentTimes(file, status)) {
        PutBack(dir, aside, file, path);
        wxLogError("'%s' is left in place: it changed after it was compared", PathForLog(path));
        return false;
    }
    if (!KeptFileStillThere(keptDir, kept)) {
        PutBack(dir, aside, file, path);
        wxLogError("'%s' is left in place: it and '%s' are one file under two names", PathForLog(path),
                   PathForLog(PathOf(kept)));
        return false;
    }
    error = RemoveAt(dir.fd, aside);
    if (error != 0) {
        LogSystemError(error, "Cannot remove '%s'", PathForLog(path));
        PutBack(dir, aside, file, path);
        return false;
    }
    // Between the last look at the kept file and the removal there is a moment that no order
    // of calls can close: a writer who rewrote or removed the kept file just then took the
    // last copy of what it held. That cannot be undone, but it must not pass unsaid.
    if (!KeptFileStillThere(keptDir, kept)) {
        wxLogError("'%s' changed or went away while its copy '%s' was being removed: what the two held may "
                   "now be gone", PathForLog(PathOf(kept)), PathForLog(path));
    }
    return true;
}

}  // namespace

bool RemoveDuplicate(const Duplicate& duplicate) {
    FileRecord file = duplicate.file;
    FileRecord kept = FileList[duplicate.kept];
    const std::string path = PathOf(file);
    WalkedDirectory dir, keptDir;
    if (!OpenWalked(file.directory, dir) || !OpenWalked(kept.directory, keptDir)) {
        wxLogError("'%s' is left in place: its directory, or that of '%s', is no longer the one that was walked",
                   PathForLog(path), PathForLog(PathOf(kept)));
        return false;
    }
    FileStatus status, keptStatus;
    const int error = StatAt(dir.fd, file.name, status);
    if (error != 0) {
        LogSystemError(error, "Cannot remove '%s'", PathForLog(path));
        return false;
    }
    if (!SameFileAndContentTimes(file, status)) {
        wxLogError("'%s' is left in place: it changed after it was compared", PathForLog(path));
        return false;
    }
    if (StatAt(keptDir.fd, kept.name, keptStatus) != 0 || !SameFileAndContentTimes(kept, keptStatus)) {
        wxLogError("'%s' is left in place: '%s', the copy that would stay, changed or went away "
                   "after it was compared", PathForLog(path), PathForLog(PathOf(kept)));
        return false;
    }
    if (file.device != kept.device) {
        const std::string view = ViewBetween(dir, keptDir);
        if (!view.empty()) {
            wxLogError("'%s' is left in place: it and '%s' are on different file systems, and a %s file system "
                       "can show one file under two names, so they cannot be proven to be two copies",
                       PathForLog(path), PathForLog(PathOf(kept)), view);
            return false;
        }
    }
    // A write within the tick of a recorded time, or one that set the times back, shows only
    // in the status-change time, if at all: then only the bytes can tell.
    if (file.changedLately || kept.changedLately || status.changedNs != file.changedNs ||
        keptStatus.changedNs != kept.changedNs) {
        file.changedNs = status.changedNs;
        kept.changedNs = keptStatus.changedNs;
        if (!SameBytesAgain(file, kept)) {
            wxLogError("'%s' is left in place: it or '%s' changed after they were compared", PathForLog(path),
                       PathForLog(PathOf(kept)));
            return false;
        }
    }
    return RemoveAside(dir, file, keptDir, kept);
}
