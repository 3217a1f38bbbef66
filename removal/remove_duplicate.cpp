// Minutes can pass between the report and the answer, and whoever owns a directory in the
// trees can change it meanwhile. Every check here is made on what will be removed, through
// descriptors of directories known to be the walked ones, so that a removal never takes the
// last copy of anything and never reaches outside the trees. A descriptor is the directory
// itself, not its path: one checked when it was opened stays the walked directory however
// long it is held, so each directory is opened and checked once, not once a file.
#include "removal/remove_duplicate.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "base/compare_contents.h"
#include "base/platform/platform.h"
#include "base/scan_state.h"

namespace {

// A file held while a duplicate is removed, the duplicate or the file that stays, let go when it
// goes: a writer kept waiting goes on then.
struct HeldFile {
    RemovalHold hold;
    HeldFile() = default;
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;
    ~HeldFile() { CloseRemovalHold(hold); }
};

void Note(std::vector<RemovalNote>& notes, const wxString& text) { notes.push_back({false, 0, text}); }

void NoteWarning(std::vector<RemovalNote>& notes, const wxString& text) { notes.push_back({true, 0, text}); }

void NoteSystemError(std::vector<RemovalNote>& notes, int error, const wxString& text) {
    notes.push_back({false, error, text});
}

// Opens DirectoryQueue[index] into `dir`: its fd when it is still the directory the walk
// listed; otherwise fd -1 and the error (FILE_CHANGED_ERROR when it is another one).
void OpenWalked(uint32_t index, RemovalDirectory& dir) {
    const QueuedDirectory& walked = DirectoryQueue[index];
    dir = RemovalDirectory();
    dir.index = index;
    FileStatus status;
    int fd = -1;
    dir.error = OpenDirectory(walked.path, fd, status);
    if (dir.error != 0) return;
    if (!status.directory || status.device != walked.device || status.inode != walked.inode) {
        CloseFile(fd);
        dir.error = FILE_CHANGED_ERROR;
        return;
    }
    dir.fd = fd;
}

void CloseHeld(RemovalDirectory& dir) {
    if (dir.fd >= 0) CloseFile(dir.fd);
    dir.fd = -1;
}

// Sets `keptDir` to the directory of the kept file, held already or opened now in place of
// the one used longest ago. Returns 0, or why it cannot be opened as the walked one
// (FILE_CHANGED_ERROR when its path leads to another directory).
int KeptFilesDirectory(uint32_t index, RemovalDirectories& dirs, RemovalDirectory*& keptDir) {
    if (index == dirs.own.index && dirs.own.fd >= 0) {
        keptDir = &dirs.own;
        return 0;
    }
    for (size_t i = 0; i < dirs.kept.size(); ++i) {
        if (dirs.kept[i].index != index) continue;
        std::rotate(dirs.kept.begin() + static_cast<long>(i), dirs.kept.begin() + static_cast<long>(i) + 1,
                    dirs.kept.end());
        keptDir = &dirs.kept.back();
        return 0;
    }
    RemovalDirectory opened;
    OpenWalked(index, opened);
    if (opened.fd < 0) return opened.error;
    if (dirs.kept.size() >= std::max<size_t>(dirs.keptCapacity, 1)) {
        CloseHeld(dirs.kept.front());
        dirs.kept.erase(dirs.kept.begin());
    }
    dirs.kept.push_back(std::move(opened));
    keptDir = &dirs.kept.back();
    return 0;
}

// `whose` names the directory: "its directory" or "the directory of '<kept>', the copy that
// would stay".
void NoteUnwalkedDirectory(std::vector<RemovalNote>& notes, int error, const std::string& path, const wxString& whose) {
    if (error == FILE_CHANGED_ERROR) {
        Note(notes, wxString::Format("'%s' is left in place: %s is no longer the one that was walked",
                                     PathForLog(path), whose));
    } else {
        NoteSystemError(notes, error,
                        wxString::Format("'%s' is left in place: %s cannot be opened", PathForLog(path), whose));
    }
}

// The kind of view file system that holds `dir`, asked once a directory: 0, or why it could
// not be asked.
int ViewKindOf(RemovalDirectory& dir, const std::string*& kind) {
    if (!dir.viewAsked) {
        dir.viewError = ViewFileSystemKind(dir.fd, dir.viewKind);
        dir.viewAsked = true;
    }
    kind = &dir.viewKind;
    return dir.viewError;
}

// A file system that may show `a`'s and `b`'s files under other identities, with its article
// ("a fuse", "an overlay"), or empty when both only hold their own files. One whose kind
// cannot be asked could be any.
std::string ViewBetween(RemovalDirectory& a, RemovalDirectory& b) {
    const std::string* kind = nullptr;
    if (ViewKindOf(a, kind) != 0) return "an unknown";
    if (kind->empty() && ViewKindOf(b, kind) != 0) return "an unknown";
    if (kind->empty()) return "";
    return (std::string("aeiouAEIOU").find((*kind)[0]) != std::string::npos ? "an " : "a ") + *kind;
}

// Why a removal that got as far as the held file did not happen.
void NoteNotRemoved(std::vector<RemovalNote>& notes, int error, const std::string& path) {
    if (error == FILE_IN_USE_ERROR) {
        Note(notes, wxString::Format("'%s' is left in place: it is in use by another program", PathForLog(path)));
    } else if (error == FILE_CHANGED_ERROR) {
        Note(notes, wxString::Format("'%s' is left in place: it changed after it was compared", PathForLog(path)));
    } else {
        NoteSystemError(notes, error, wxString::Format("Cannot remove '%s'", PathForLog(path)));
    }
}

// One duplicate and the kept file, with their directories, while they are being removed.
struct Removal {
    RemovalDirectory& dir;
    const FileRecord& file;
    RemovalDirectory& keptDir;
    const FileRecord& kept;
    const std::string& path;
    std::vector<RemovalNote>& notes;
};

// What keeps the duplicate in place when the file that stays is not as it was compared:
// `error` from OpenToKeep, CheckHeld or the look at its status. `oneFile` where only the rename
// aside can have changed it (the two are one file under two names); elsewhere it changed or
// went away.
void NoteKeptFileProblem(const Removal& removal, int error, bool oneFile) {
    const wxString path = PathForLog(removal.path), kept = PathForLog(PathOf(removal.kept));
    if (error == FILE_CHANGED_ERROR && oneFile) {
        Note(removal.notes, wxString::Format("'%s' is left in place: it and '%s' are one file under two names", path, kept));
    } else if (error == FILE_CHANGED_ERROR) {
        Note(removal.notes, wxString::Format("'%s' is left in place: '%s', the copy that would stay, changed or went "
                                             "away after it was compared", path, kept));
    } else if (error == FILE_IN_USE_ERROR) {
        Note(removal.notes, wxString::Format("'%s' is left in place: '%s', the copy that would stay, is in use by "
                                             "another program", path, kept));
    } else {
        NoteSystemError(removal.notes, error,
                        wxString::Format("'%s' is left in place: '%s', the copy that would stay, cannot be opened to "
                                         "check it", path, kept));
    }
}

// The file that stays, opened afresh through its directory and held against writers: some
// file systems show one entry under two paths with different identities, and only a new open
// finds out that it went with the duplicate's rename. 0, FILE_CHANGED_ERROR when it is gone,
// a link now, or not as it was just before the rename, or OpenToKeep's code.
int HoldKeptFile(const Removal& removal, HeldFile& keptHeld) {
    const int error = OpenToKeep(removal.keptDir.fd, NameOf(removal.kept), keptHeld.hold);
    if (error == ENOENT || error == ELOOP) return FILE_CHANGED_ERROR;
    if (error != 0) return error;
    return StillAsRecorded(removal.kept, keptHeld.hold.status) ? 0 : FILE_CHANGED_ERROR;
}

// The bytes of the two held files compared again. A write through a shared mapping moves no
// time while its page stays dirty, so that only the bytes can tell that the two still are
// copies; held against writers, they stay so until the duplicate goes. False, with the reason
// noted, when they are not, or cannot be read to tell.
bool SameBytesUnderHolds(const Removal& removal, const HeldFile& held, const HeldFile& keptHeld) {
    const int error = CompareOpenFiles(held.hold.fd, keptHeld.hold.fd, removal.file.size);
    if (error == FILE_CHANGED_ERROR) {
        Note(removal.notes, wxString::Format("'%s' is left in place: it or '%s' changed after they were compared",
                                             PathForLog(removal.path), PathForLog(PathOf(removal.kept))));
    } else if (error != 0) {
        NoteSystemError(removal.notes, error,
                        wxString::Format("'%s' is left in place: it and '%s' could not be read again to compare them",
                                         PathForLog(removal.path), PathForLog(PathOf(removal.kept))));
    }
    return error == 0;
}

// Removes the held duplicate by `name`, the name it has now, once the held file that stays is
// still as it was held, and sets `result` to what that freed. Returns 0; when the duplicate is
// still there, the kept file's code (in `keptError`) or RemoveHeld's.
int RemoveHeldFile(const Removal& removal, const std::string& name, HeldFile& held, const HeldFile& keptHeld,
                   int& keptError, RemovalResult& result) {
    keptError = CheckHeld(keptHeld.hold);
    if (keptError != 0) return keptError;
    bool freed = false, writerRaced = false;
    const int error = RemoveHeld(removal.dir.fd, name, held.hold, freed, writerRaced);
    if (error != 0) return error;
    if (writerRaced) {
        NoteWarning(removal.notes,
                    wxString::Format("'%s' was removed just as another program opened it for writing; what that "
                                     "program writes to it now is lost when it closes it", PathForLog(removal.path)));
    }
    result = freed ? RemovalResult::Freed : RemovalResult::OtherLinksRemain;
    return 0;
}

// The kept file, opened afresh through its directory once more: FILE_CHANGED_ERROR when it is
// gone, a link now, or not as recorded; the errno when it could not be opened to tell.
int CheckKeptFileStillThere(const Removal& removal) {
    FileStatus status;
    int fd = -1;
    const int error = OpenAt(removal.keptDir.fd, NameOf(removal.kept), status, fd);
    if (error == ENOENT || error == ELOOP) return FILE_CHANGED_ERROR;
    if (error != 0) return error;
    CloseFile(fd);
    return StillAsRecorded(removal.kept, status) ? 0 : FILE_CHANGED_ERROR;
}

// Between the last look at the kept file and the removal there is a moment that no order of
// calls can close: a writer who began to open the kept file just then (its lease tells), or
// who removed or renamed it, took the last copy of what it held. That cannot be undone, but it
// must not pass unsaid, and the run must not end as if all went well.
void NoteIfKeptFileLost(const Removal& removal, const HeldFile& keptHeld) {
    const int held = CheckHeld(keptHeld.hold);
    int error = held == FILE_IN_USE_ERROR || held == FILE_CHANGED_ERROR ? FILE_CHANGED_ERROR : 0;
    if (error == 0) error = CheckKeptFileStillThere(removal);
    if (error == FILE_CHANGED_ERROR) {
        RemovalNote note{false, 0, wxString::Format("'%s' changed or went away while its copy '%s' was being removed: "
                                                    "what the two held may now be gone",
                                                    PathForLog(PathOf(removal.kept)), PathForLog(removal.path))};
        note.namesLoss = true;
        removal.notes.push_back(std::move(note));
    } else if (error != 0) {
        NoteSystemError(removal.notes, error,
                        wxString::Format("'%s' cannot be opened again to check that it is still there, now that its "
                                         "copy '%s' is removed", PathForLog(PathOf(removal.kept)), PathForLog(removal.path)));
    }
}

// With the duplicate held under `name` and checked: holds the file that stays too, compares
// their bytes again under both holds, and removes the duplicate while both are still as held.
// `oneFile` as for NoteKeptFileProblem. Returns 0 with `result` set, or the code that kept the
// duplicate in place, its reason noted.
int RemoveUnderHolds(const Removal& removal, const std::string& name, HeldFile& held, bool oneFile,
                     RemovalResult& result) {
    HeldFile keptHeld;
    int error = HoldKeptFile(removal, keptHeld);
    if (error != 0) {
        NoteKeptFileProblem(removal, error, oneFile);
        return error;
    }
    if (!SameBytesUnderHolds(removal, held, keptHeld)) return FILE_CHANGED_ERROR;
    int keptError = 0;
    error = RemoveHeldFile(removal, name, held, keptHeld, keptError, result);
    if (keptError != 0) {
        NoteKeptFileProblem(removal, keptError, false);
        return keptError;
    }
    if (error != 0) {
        NoteNotRemoved(removal.notes, error, removal.path);
        return error;
    }
    NoteIfKeptFileLost(removal, keptHeld);
    return 0;
}

// Removal by name, where the directory has no room to rename. Without the rename, nothing
// tells whether the kept file would go with it on a file system that shows one file under
// two names; elsewhere, two identities are two files.
RemovalResult RemoveByName(const Removal& removal) {
    const std::string view = ViewBetween(removal.dir, removal.keptDir);
    if (!view.empty()) {
        Note(removal.notes,
             wxString::Format("'%s' is left in place: its directory has no room to rename it aside before it is "
                              "removed, and on %s file system it and '%s' may be one file under two names",
                              PathForLog(removal.path), view, PathForLog(PathOf(removal.kept))));
        return RemovalResult::LeftInPlace;
    }
    HeldFile held;
    int error = OpenForRemoval(removal.dir.fd, NameOf(removal.file), held.hold);
    if (error == 0 && !StillAsRecorded(removal.file, held.hold.status)) error = FILE_CHANGED_ERROR;
    if (error != 0) {
        NoteNotRemoved(removal.notes, error, removal.path);
        return RemovalResult::LeftInPlace;
    }
    RemovalResult result = RemovalResult::LeftInPlace;
    RemoveUnderHolds(removal, NameOf(removal.file), held, false, result);
    return result;
}

void PutBack(const Removal& removal, const std::string& aside) {
    const int error = RenameAtWithoutReplacing(removal.dir.fd, aside, NameOf(removal.file));
    const wxString asidePath = PathForLog(JoinPath(DirectoryQueue[DirectoryOf(removal.file)].path, aside));
    if (error == FILE_IN_USE_ERROR) {
        Note(removal.notes, wxString::Format("Cannot put '%s' back, as another program holds it; it is now named '%s'",
                                             PathForLog(removal.path), asidePath));
    } else if (error != 0) {
        NoteSystemError(removal.notes, error,
                        wxString::Format("Cannot put '%s' back; it is now named '%s'", PathForLog(removal.path),
                                         asidePath));
    }
}

// How many hidden names a removal tries before it gives up on renaming a duplicate aside.
constexpr unsigned ASIDE_NAMES_TRIED = 8;

// A hidden name that nobody can foresee: in a directory where others may make files (a sticky
// one that all may write to), a name taken first would keep the duplicate from being renamed
// aside, as every one of a numbered few can be.
std::string AsideName() {
    std::random_device source;
    const uint64_t number = static_cast<uint64_t>(source()) << 32 | source();
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(number));
    return REMOVAL_NAME_PREFIX + std::string(digits);
}

RemovalResult RemoveAside(const Removal& removal) {
    std::string aside;
    int error = EEXIST;
    for (unsigned n = 0; error == EEXIST && n < ASIDE_NAMES_TRIED; ++n) {
        aside = AsideName();
        error = RenameAtWithoutReplacing(removal.dir.fd, NameOf(removal.file), aside);
    }
    if (IsOutOfRoom(error)) return RemoveByName(removal);
    if (error != 0) {
        NoteNotRemoved(removal.notes, error, removal.path);
        return RemovalResult::LeftInPlace;
    }
    // Held from here on, a writer waits: what it wrote before shows in the status or, through a
    // mapping, in the bytes; a rename moves only the status-change time on.
    HeldFile held;
    error = OpenForRemoval(removal.dir.fd, aside, held.hold);
    if (error == 0 && !SameFileAndContentTimes(removal.file, held.hold.status)) error = FILE_CHANGED_ERROR;
    if (error != 0) {
        PutBack(removal, aside);
        NoteNotRemoved(removal.notes, error, removal.path);
        return RemovalResult::LeftInPlace;
    }
    RemovalResult result = RemovalResult::LeftInPlace;
    if (RemoveUnderHolds(removal, aside, held, true, result) != 0) PutBack(removal, aside);
    return result;
}

// The checks before the rename: both files as they were compared. Sets the records'
// status-change times to what was seen now: the kept file's, which the rename aside may move
// only where the two are one file, and the duplicate's, which only a removal by name holds it
// to. False, with the reason noted, when the duplicate stays.
bool StillCopies(RemovalDirectory& dir, FileRecord& file, RemovalDirectory& keptDir, FileRecord& kept,
                 const std::string& path, std::vector<RemovalNote>& notes) {
    FileStatus status, keptStatus;
    int error = StatAt(dir.fd, NameOf(file), status);
    if (error != 0) {
        NoteSystemError(notes, error, wxString::Format("Cannot remove '%s'", PathForLog(path)));
        return false;
    }
    if (!SameFileAndContentTimes(file, status)) {
        Note(notes, wxString::Format("'%s' is left in place: it changed after it was compared", PathForLog(path)));
        return false;
    }
    if (StatAt(keptDir.fd, NameOf(kept), keptStatus) != 0 || !SameFileAndContentTimes(kept, keptStatus)) {
        Note(notes, wxString::Format("'%s' is left in place: '%s', the copy that would stay, changed or went away "
                                     "after it was compared", PathForLog(path), PathForLog(PathOf(kept))));
        return false;
    }
    if (DeviceOf(file) != DeviceOf(kept)) {
        const std::string view = ViewBetween(dir, keptDir);
        if (!view.empty()) {
            Note(notes, wxString::Format("'%s' is left in place: it and '%s' are on different file systems, and %s "
                                         "file system can show one file under two names, so they cannot be proven "
                                         "to be two copies", PathForLog(path), PathForLog(PathOf(kept)), view));
            return false;
        }
    }
    file.changedNs = status.changedNs;
    kept.changedNs = keptStatus.changedNs;
    return true;
}

}  // namespace

RemovalDirectories::~RemovalDirectories() {
    CloseHeld(own);
    for (RemovalDirectory& dir : kept) CloseHeld(dir);
}

void HoldDirectoryOfDuplicates(uint32_t index, RemovalDirectories& dirs) {
    CloseHeld(dirs.own);
    OpenWalked(index, dirs.own);
}

RemovalResult RemoveDuplicate(const Duplicate& duplicate, RemovalDirectories& dirs, std::vector<RemovalNote>& notes) {
    FileRecord file = duplicate.file;
    FileRecord kept = FileList[duplicate.kept];
    const std::string path = PathOf(file);
    if (dirs.own.fd < 0) {
        NoteUnwalkedDirectory(notes, dirs.own.error, path, "its directory");
        return RemovalResult::LeftInPlace;
    }
    RemovalDirectory* keptDir = nullptr;
    const int error = KeptFilesDirectory(DirectoryOf(kept), dirs, keptDir);
    if (error != 0) {
        NoteUnwalkedDirectory(notes, error, path,
                              wxString::Format("the directory of '%s', the copy that would stay", PathForLog(PathOf(kept))));
        return RemovalResult::LeftInPlace;
    }
    if (!StillCopies(dirs.own, file, *keptDir, kept, path, notes)) return RemovalResult::LeftInPlace;
    return RemoveAside({dirs.own, file, *keptDir, kept, path, notes});
}
