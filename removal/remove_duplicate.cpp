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
#include <new>
#include <random>
#include <string>
#include <vector>

#include "base/compare_contents.h"
#include "base/out_of_memory.h"
#include "base/platform/platform.h"
#include "base/recorded_file.h"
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
[[nodiscard]] int OpenKeptFilesDirectory(uint32_t index, RemovalDirectories& dirs, RemovalDirectory*& keptDir) {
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
[[nodiscard]] int ViewKindOf(RemovalDirectory& dir, const std::string*& kind) {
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

// When `status` differs from what `record` saw in the file's identity alone, the kind of the
// file system of `dir` that may show files under identities of its own (ViewKindOf): such a
// system may give one file another identity once it is renamed or forgotten, so this tells
// nothing of a change to the file, only that it cannot be proven to be the one that was
// compared. "unknown" when the kind cannot be asked; empty otherwise.
std::string ViewThatMovedTheIdentity(RemovalDirectory& dir, const FileRecord& record, const FileStatus& status) {
    if (status.size != record.size || status.modifiedNs != record.modifiedNs) return "";
    if (status.inode == record.inode && status.device == DeviceOf(record)) return "";
    const std::string* kind = nullptr;
    if (ViewKindOf(dir, kind) != 0) return "unknown";
    return *kind;
}

// Why a duplicate that is not as it was compared stays: the view's doing, or a change.
void NoteNotAsCompared(std::vector<RemovalNote>& notes, RemovalDirectory& dir, const FileRecord& record,
                       const FileStatus& status, const std::string& path) {
    const std::string view = ViewThatMovedTheIdentity(dir, record, status);
    if (view == "unknown") {
        Note(notes, wxString::Format("'%s' is left in place: it now shows under another identity, on a file system "
                                     "whose kind cannot be told, so it cannot be proven to be the file that was "
                                     "compared", PathForLog(path)));
    } else if (!view.empty()) {
        Note(notes, wxString::Format("'%s' is left in place: the %s file system it is on now shows it under another "
                                     "identity, so it cannot be proven to be the file that was compared",
                                     PathForLog(path), view));
    } else {
        Note(notes, wxString::Format("'%s' is left in place: it changed after it was compared", PathForLog(path)));
    }
}

// Compares the pair's bytes again, read afresh. Each file is checked against its record while
// it is read, so the caller first gives both records the status-change times seen just now.
// 0 when they are still the same, FILE_CHANGED_ERROR when they are not (also when a file
// opened to read them was another one), or the errno that kept one of them from being read.
[[nodiscard]] int SameBytesAgain(FileRecord& file, FileRecord& kept) {
    file.readError = 0;
    kept.readError = 0;
    const std::vector<FileRecord*> pair{&kept, &file};
    if (PartitionByContent(pair, 2).size() == 1) return 0;
    // A system's code says why a file could not be read; the program's own (one that ends
    // before its size, holds bytes it did not have, or is another file at its reopen) say
    // that it is not as it was compared.
    for (const FileRecord* record : pair) {
        if (record->readError > 0) return record->readError;
    }
    return FILE_CHANGED_ERROR;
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

// How far the removal of one duplicate got, kept up to date at each step that changes the
// tree, so that one that memory runs out in the middle of can still be finished or undone.
struct InHand {
    std::string name;         // the duplicate's own name, made ready before it is renamed
    std::string aside;        // the hidden name it has now, or empty
    RemovalResult result = RemovalResult::NotTried;  // what became of it once it was removed
    HeldFile kept;            // the kept file's hold (step 7), let go only once the duplicate
                              // is gone or back under its name
    bool lossLookedFor = false;  // whether step 10 was made and said what it found
    bool writerRacedUnsaid = false;  // a writer opened the duplicate as it went, not said yet
};

// One duplicate and the kept file, with their directories, while they are being removed.
// The records are the removal's own copies, whose status-change times step 4 moves on.
struct Removal {
    RemovalDirectory& dir;
    FileRecord& file;
    RemovalDirectory& keptDir;
    FileRecord& kept;
    const std::string& path;
    std::vector<RemovalNote>& notes;
    InHand& inHand;
};

// Step 6, the one check of the held duplicate, on either way to its removal: opens the
// duplicate, now named `name`, to remove it, keeping writers out as far as the system can
// (OpenForRemoval), and checks that it is still the compared file: the same identity, size
// and times as recorded, save the status-change time once it was renamed aside, which the
// rename alone moves on. Held from here on, a writer waits: what it wrote before shows in the
// status. 0, or why the duplicate stays (FILE_CHANGED_ERROR when it is another file now).
[[nodiscard]] int HoldDuplicate(const Removal& removal, const std::string& name, bool renamedAside, HeldFile& held) {
    const int error = OpenForRemoval(removal.dir.fd, name, held.hold);
    if (error != 0) return error;
    const bool same = renamedAside ? SameFileAndContentTimes(removal.file, held.hold.status)
                                   : StillAsRecorded(removal.file, held.hold.status);
    return same ? 0 : FILE_CHANGED_ERROR;
}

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

// Step 7: the file that stays, opened afresh through its directory and held against writers
// into inHand.kept: some file systems show one entry under two paths with different
// identities, and only a new open finds out that it went with the duplicate's rename. 0,
// FILE_CHANGED_ERROR when it is gone, a link now, or not as it was just before the rename, or
// OpenToKeep's code.
[[nodiscard]] int HoldKeptFile(const Removal& removal) {
    RemovalHold& hold = removal.inHand.kept.hold;
    const int error = OpenToKeep(removal.keptDir.fd, NameOf(removal.kept), hold);
    if (error == ENOENT || error == ELOOP) return FILE_CHANGED_ERROR;
    if (error != 0) return error;
    return StillAsRecorded(removal.kept, hold.status) ? 0 : FILE_CHANGED_ERROR;
}

// Step 8: the bytes of the two held files compared again. A write through a shared mapping
// moves no time while its page stays dirty, so that only the bytes can tell that the two still
// are copies; held against writers, they stay so until the duplicate goes. False, with the
// reason noted, when they are not, or cannot be read to tell.
bool SameBytesUnderHolds(const Removal& removal, const HeldFile& held) {
    const int error = CompareOpenFiles(held.hold.fd, removal.inHand.kept.hold.fd, removal.file.size);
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

// What a writer that opened the duplicate just as it was removed writes goes with it.
void NoteWriterRaced(std::vector<RemovalNote>& notes, const std::string& path) {
    NoteWarning(notes, wxString::Format("'%s' was removed just as another program opened it for writing; what that "
                                        "program writes to it now is lost when it closes it", PathForLog(path)));
}

// Step 9: removes the held duplicate by `name`, the name it has now, once the held file that
// stays is still as it was held, unless a writer came since the duplicate was held, and sets
// `result` to what that freed. Returns 0; when the duplicate is still there, the kept file's
// code (in `keptError`) or RemoveHeld's.
[[nodiscard]] int RemoveHeldFile(const Removal& removal, const std::string& name, HeldFile& held, int& keptError,
                                 RemovalResult& result) {
    keptError = CheckHeld(removal.inHand.kept.hold);
    if (keptError != 0) return keptError;
    bool freed = false, writerRaced = false;
    const int error = RemoveHeld(removal.dir.fd, name, held.hold, freed, writerRaced);
    if (error != 0) return error;
    removal.inHand.aside.clear();
    removal.inHand.result = freed ? RemovalResult::Freed : RemovalResult::OtherLinksRemain;
    removal.inHand.writerRacedUnsaid = writerRaced;
    if (writerRaced) NoteWriterRaced(removal.notes, removal.path);
    removal.inHand.writerRacedUnsaid = false;
    result = freed ? RemovalResult::Freed : RemovalResult::OtherLinksRemain;
    return 0;
}

// The kept file, opened afresh through its directory: FILE_CHANGED_ERROR when it is gone, a
// link now, or not as recorded; the errno when it could not be opened to tell.
[[nodiscard]] int CheckKeptFileStillThere(const Removal& removal) {
    FileStatus status;
    int fd = -1;
    const int error = OpenAt(removal.keptDir.fd, NameOf(removal.kept), status, fd);
    if (error == ENOENT || error == ELOOP) return FILE_CHANGED_ERROR;
    if (error != 0) return error;
    CloseFile(fd);
    return StillAsRecorded(removal.kept, status) ? 0 : FILE_CHANGED_ERROR;
}

// Whether the kept file, held in `hold`, changed or went away, by its hold (a writer that
// began to open it) or by a fresh open: FILE_CHANGED_ERROR when it did, or the errno when it
// could not be opened to tell. Allocates nothing, for the want of memory too.
[[nodiscard]] int KeptFileLostSinceHeld(const Removal& removal) {
    const int held = CheckHeld(removal.inHand.kept.hold);
    if (held == FILE_IN_USE_ERROR || held == FILE_CHANGED_ERROR) return FILE_CHANGED_ERROR;
    return CheckKeptFileStillThere(removal);
}

void NoteKeptFileLost(std::vector<RemovalNote>& notes, const FileRecord& kept, const std::string& path) {
    RemovalNote note{false, 0, wxString::Format("'%s' changed or went away while its copy '%s' was being removed: "
                                                "what the two held may now be gone",
                                                PathForLog(PathOf(kept)), PathForLog(path))};
    note.namesLoss = true;
    notes.push_back(std::move(note));
}

// Step 10. Between the last look at the kept file and the removal there is a moment that no
// order of calls can close: a writer who began to open the kept file just then (its hold
// tells), or who removed or renamed it, took the last copy of what it held. That cannot be
// undone, but it must not pass unsaid, and the run must not end as if all went well.
void NoteIfKeptFileLost(const Removal& removal) {
    const int error = KeptFileLostSinceHeld(removal);
    if (error == FILE_CHANGED_ERROR) {
        NoteKeptFileLost(removal.notes, removal.kept, removal.path);
    } else if (error != 0) {
        NoteSystemError(removal.notes, error,
                        wxString::Format("'%s' cannot be opened again to check that it is still there, now that its "
                                         "copy '%s' is removed", PathForLog(PathOf(removal.kept)), PathForLog(removal.path)));
    }
    removal.inHand.lossLookedFor = true;
}

// Steps 7 to 10, with the duplicate held under `name` and checked. `oneFile` as for
// NoteKeptFileProblem. Returns 0 with `result` set, or the code that kept the duplicate in
// place, its reason noted.
[[nodiscard]] int RemoveUnderHolds(const Removal& removal, const std::string& name, HeldFile& held, bool oneFile,
                                   RemovalResult& result) {
    // Step 7. A kept file held under its own identity is no other name of the duplicate,
    // whatever else changed in it.
    int error = HoldKeptFile(removal);
    if (error != 0) {
        const RemovalHold& kept = removal.inHand.kept.hold;
        const bool itself = kept.fd >= 0 && kept.status.inode == removal.kept.inode &&
                            kept.status.device == DeviceOf(removal.kept);
        NoteKeptFileProblem(removal, error, oneFile && !itself);
        return error;
    }
    // Step 8.
    if (!SameBytesUnderHolds(removal, held)) return FILE_CHANGED_ERROR;
    // Step 9.
    int keptError = 0;
    error = RemoveHeldFile(removal, name, held, keptError, result);
    if (keptError != 0) {
        NoteKeptFileProblem(removal, keptError, false);
        return keptError;
    }
    if (error != 0) {
        NoteNotRemoved(removal.notes, error, removal.path);
        return error;
    }
    // Step 10.
    NoteIfKeptFileLost(removal);
    return 0;
}

// Step 5, where the directory has no room to rename: removal by its name, steps 6 to 10.
// Without the rename, nothing tells whether the kept file would go with it on a file system
// that shows one file under two names (step 7 cannot tell it); elsewhere, two identities are
// two files.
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
    int error = HoldDuplicate(removal, NameOf(removal.file), false, held);
    if (error != 0) {
        NoteNotRemoved(removal.notes, error, removal.path);
        return RemovalResult::LeftInPlace;
    }
    RemovalResult result = RemovalResult::LeftInPlace;
    (void)RemoveUnderHolds(removal, NameOf(removal.file), held, false, result);  // its reason is noted
    return result;
}

void PutBack(const Removal& removal, const std::string& aside) {
    const int error = RenameAtWithoutReplacing(removal.dir.fd, aside, removal.inHand.name);
    if (error == 0) removal.inHand.aside.clear();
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

// Steps 5 to 10, the rename aside and what follows it.
RemovalResult RemoveAside(const Removal& removal) {
    // Step 5.
    std::string aside;
    int error = EEXIST;
    removal.inHand.name = NameOf(removal.file);
    for (unsigned n = 0; error == EEXIST && n < ASIDE_NAMES_TRIED; ++n) {
        aside = AsideName();
        removal.inHand.aside = aside;  // made ready before the rename, cleared unless it is done
        error = RenameAtWithoutReplacing(removal.dir.fd, removal.inHand.name, aside);
        if (error != 0) removal.inHand.aside.clear();
    }
    if (IsOutOfRoom(error)) return RemoveByName(removal);
    if (error != 0) {
        NoteNotRemoved(removal.notes, error, removal.path);
        return RemovalResult::LeftInPlace;
    }
    // Step 6.
    HeldFile held;
    error = HoldDuplicate(removal, aside, true, held);
    if (error != 0) {
        PutBack(removal, aside);
        if (error == FILE_CHANGED_ERROR && held.hold.fd >= 0) {
            NoteNotAsCompared(removal.notes, removal.dir, removal.file, held.hold.status, removal.path);
        } else {
            NoteNotRemoved(removal.notes, error, removal.path);
        }
        return RemovalResult::LeftInPlace;
    }
    // Steps 7 to 10.
    RemovalResult result = RemovalResult::LeftInPlace;
    if (RemoveUnderHolds(removal, aside, held, true, result) != 0) PutBack(removal, aside);
    return result;
}

// Steps 2 to 4, the checks before the rename: both files as they were compared, and their
// bytes compared again when their times cannot tell. Updates the records' status-change times
// to what was seen now. False, with the reason noted, when the duplicate stays.
bool StillCopies(const Removal& removal) {
    RemovalDirectory& dir = removal.dir;
    RemovalDirectory& keptDir = removal.keptDir;
    FileRecord& file = removal.file;
    FileRecord& kept = removal.kept;
    const std::string& path = removal.path;
    std::vector<RemovalNote>& notes = removal.notes;
    // Step 2.
    FileStatus status, keptStatus;
    int error = StatAt(dir.fd, NameOf(file), status);
    if (error != 0) {
        NoteSystemError(notes, error, wxString::Format("Cannot remove '%s'", PathForLog(path)));
        return false;
    }
    if (!SameFileAndContentTimes(file, status)) {
        NoteNotAsCompared(notes, dir, file, status, path);
        return false;
    }
    if (StatAt(keptDir.fd, NameOf(kept), keptStatus) != 0 || !SameFileAndContentTimes(kept, keptStatus)) {
        Note(notes, wxString::Format("'%s' is left in place: '%s', the copy that would stay, changed or went away "
                                     "after it was compared", PathForLog(path), PathForLog(PathOf(kept))));
        return false;
    }
    // Step 3.
    if (DeviceOf(file) != DeviceOf(kept)) {
        const std::string view = ViewBetween(dir, keptDir);
        if (!view.empty()) {
            Note(notes, wxString::Format("'%s' is left in place: it and '%s' are on different file systems, and %s "
                                         "file system can show one file under two names, so they cannot be proven "
                                         "to be two copies", PathForLog(path), PathForLog(PathOf(kept)), view));
            return false;
        }
    }
    // Step 4. A write within the tick of a recorded time, or one that set the times back, shows
    // only in the status-change time, if at all: then only the bytes can tell.
    // The times seen now are the ones later steps hold the files to: the kept file's, which the
    // rename aside may move only where the two are one file, and the duplicate's, which only a
    // removal by name holds it to.
    const bool timesTell = !file.changedLately && !kept.changedLately && status.changedNs == file.changedNs &&
                           keptStatus.changedNs == kept.changedNs;
    file.changedNs = status.changedNs;
    kept.changedNs = keptStatus.changedNs;
    if (timesTell) return true;
    error = SameBytesAgain(file, kept);
    if (error == FILE_CHANGED_ERROR) {
        Note(notes, wxString::Format("'%s' is left in place: it or '%s' changed after they were compared",
                                     PathForLog(path), PathForLog(PathOf(kept))));
    } else if (error != 0) {
        NoteSystemError(notes, error,
                        wxString::Format("'%s' is left in place: it and '%s' could not be read again to compare them",
                                         PathForLog(path), PathForLog(PathOf(kept))));
    }
    return error == 0;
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

namespace {

// The duplicate of `inHand` after memory ran out on its way: one renamed aside goes back under
// its name, as though it had not been tried, and is named where it is if it cannot; one
// removed already stays removed, and a kept file that it took with it (step 10, when it was
// not made yet) and a writer that raced its unlink are said as far as memory allows. Nothing is allocated before it is back: on
// Linux putting back allocates nothing, elsewhere it may, once what was set aside for the end
// is given back. The kept file stays held until then.
RemovalResult FinishForWantOfMemory(const InHand& inHand, RemovalDirectory& dir, const Duplicate& duplicate,
                                    std::vector<RemovalNote>& notes) {
    NoteMemoryRanOut();
    if (inHand.aside.empty()) {
        const bool removed = inHand.result != RemovalResult::NotTried;
        if (removed && !inHand.lossLookedFor && inHand.kept.hold.fd >= 0) {
            const int held = CheckHeld(inHand.kept.hold);
            try {
                if (held == FILE_IN_USE_ERROR || held == FILE_CHANGED_ERROR) {
                    NoteKeptFileLost(notes, FileList[duplicate.kept], PathOf(duplicate.file));
                }
            } catch (const std::bad_alloc&) {
                // Said as far as memory allowed.
            }
        }
        try {
            if (inHand.writerRacedUnsaid) NoteWriterRaced(notes, PathOf(duplicate.file));
        } catch (const std::bad_alloc&) {
            // Said as far as memory allowed.
        }
        return inHand.result;
    }
    try {
        const int error = RenameAtWithoutReplacing(dir.fd, inHand.aside, inHand.name);
        if (error == 0) return RemovalResult::NotTried;
        const std::string asidePath = JoinPath(DirectoryQueue[DirectoryOf(duplicate.file)].path, inHand.aside);
        NoteSystemError(notes, error, wxString::Format("Cannot put '%s' back; it is now named '%s'",
                                                       PathForLog(PathOf(duplicate.file)), PathForLog(asidePath)));
    } catch (const std::bad_alloc&) {
        // Said as far as memory allowed: a later run names what is left under a hidden name.
    }
    return RemovalResult::LeftInPlace;
}

RemovalResult RemoveChecked(const Duplicate& duplicate, RemovalDirectories& dirs, std::vector<RemovalNote>& notes,
                            InHand& inHand) {
    FileRecord file = duplicate.file;
    FileRecord kept = FileList[duplicate.kept];
    const std::string path = PathOf(file);
    // Step 1.
    if (dirs.own.fd < 0) {
        NoteUnwalkedDirectory(notes, dirs.own.error, path, "its directory");
        return RemovalResult::LeftInPlace;
    }
    RemovalDirectory* keptDir = nullptr;
    const int error = OpenKeptFilesDirectory(DirectoryOf(kept), dirs, keptDir);
    if (error != 0) {
        NoteUnwalkedDirectory(notes, error, path,
                              wxString::Format("the directory of '%s', the copy that would stay", PathForLog(PathOf(kept))));
        return RemovalResult::LeftInPlace;
    }
    const Removal removal{dirs.own, file, *keptDir, kept, path, notes, inHand};
    if (!StillCopies(removal)) return RemovalResult::LeftInPlace;
    return RemoveAside(removal);
}

}  // namespace

RemovalResult RemoveDuplicate(const Duplicate& duplicate, RemovalDirectories& dirs, std::vector<RemovalNote>& notes) {
    InHand inHand;
    try {
        return RemoveChecked(duplicate, dirs, notes, inHand);
    } catch (const std::bad_alloc&) {
        return FinishForWantOfMemory(inHand, dirs.own, duplicate, notes);
    }
}
