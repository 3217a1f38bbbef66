#include "walk/browse_directory.h"

#include <wx/log.h>

#include "app/parallel_for.h"
#include "app/platform.h"
#include "app/report_output.h"
#include "app/scan_state.h"
#include "walk/listing_ahead.h"

namespace {

// Files are recorded against the clock as the walk began, which is no later than any of their
// records was taken.
int64_t walkStartNs = 0;

// The walk must end on every tree, so a directory that is its own ancestor is not entered
// again. A directory reached along two separate paths is walked twice; the pairing knows
// that both records name one file.
long AncestorWithIdentity(size_t index, const FileStatus& status) {
    for (long at = static_cast<long>(index); at >= 0; at = DirectoryQueue[at].parent) {
        const QueuedDirectory& dir = DirectoryQueue[at];
        if (dir.device == status.device && dir.inode == status.inode) return at;
    }
    return -1;
}

std::string EntryPath(size_t index, const std::string& name) { return JoinPath(DirectoryQueue[index].path, name); }

void RecordFile(size_t index, const ListedEntry& entry) {
    if (entry.error != 0) {
        // Recorded with a made-up size, two unreadable files would look like copies.
        LogSystemError(entry.error, "Cannot open file '%s'", PathForLog(EntryPath(index, entry.name)));
        return;
    }
    FileList.push_back(RecordOf(entry.name, static_cast<uint32_t>(index), entry.status, walkStartNs));
    FileList.back().hash = entry.prefixHash;
}

void QueueDirectory(size_t index, const ListedEntry& entry) {
    QueuedDirectory sub;
    sub.path = EntryPath(index, entry.name);
    const long loop = AncestorWithIdentity(index, entry.status);
    if (loop >= 0) {
        wxLogWarning("Not entering '%s': it is the directory '%s' again", PathForLog(sub.path),
                     PathForLog(DirectoryQueue[loop].path));
        return;
    }
    sub.device = entry.status.device;
    sub.inode = entry.status.inode;
    sub.parent = static_cast<long>(index);
    ListAhead(DirectoryQueue.size(), sub.path);
    DirectoryQueue.push_back(std::move(sub));
}

// A later run must not pass over a copy that only an interrupted removal's hidden name holds.
void NameLeftovers(const std::string& dir, const ListingProblems& problems) {
    for (const std::string& name : problems.leftovers) {
        wxLogWarning("'%s' was left by an interrupted removal: it holds a duplicate that was being removed; "
                     "rename it to keep it, or remove it", PathForLog(JoinPath(dir, name)));
    }
}

// A subdirectory was seen in its parent's listing without following links, but is listed by
// its path, which by then may lead elsewhere: through a link put in its place, to a directory
// outside the trees. Nothing may be recorded from another directory than the one found, as
// the removal trusts the identity recorded here. A starting directory is whatever its path
// names, and gets its identity from its listing.
bool ListedWhatWasFound(size_t index, const Listing& listing) {
    QueuedDirectory& dir = DirectoryQueue[index];
    const bool starting = dir.parent < 0;
    if (listing.problems.statusError != 0) {
        LogSystemError(listing.problems.statusError, starting ? "Cannot take the status of directory '%s'"
                       : "Cannot take the status of directory '%s'; it is left out", PathForLog(dir.path));
        return starting;
    }
    if (starting) {
        dir.device = listing.status.device;
        dir.inode = listing.status.inode;
        return true;
    }
    if (listing.status.device == dir.device && listing.status.inode == dir.inode) return true;
    wxLogError("Not entering '%s': it was replaced after it was found in '%s'", PathForLog(dir.path),
               PathForLog(DirectoryQueue[dir.parent].path));
    return false;
}

// Stops the workers on every way out of the walk.
struct ListingAheadRunning {
    explicit ListingAheadRunning(unsigned threads) { StartListingAhead(threads); }
    ~ListingAheadRunning() { StopListingAhead(); }
    ListingAheadRunning(const ListingAheadRunning&) = delete;
    ListingAheadRunning& operator=(const ListingAheadRunning&) = delete;
};

}  // namespace

void BrowseDirectory(size_t index) {
    const std::string dir = DirectoryQueue[index].path;
    PrintBrowsing(dir);

    const Listing listing = TakeListing(index, dir);
    if (listing.error != 0) {
        LogSystemError(listing.error, "Cannot list directory '%s'", PathForLog(dir));
        return;
    }
    if (!ListedWhatWasFound(index, listing)) return;
    for (const ListedEntry& entry : listing.entries) {
        if (entry.kind == EntryKind::RegularFile) RecordFile(index, entry);
        if (entry.kind == EntryKind::Unexaminable) {
            LogSystemError(entry.error, "Cannot examine '%s'; it is left out", PathForLog(EntryPath(index, entry.name)));
        }
    }
    for (const ListedEntry& entry : listing.entries) {
        if (entry.kind == EntryKind::Directory) QueueDirectory(index, entry);
    }
    if (listing.problems.readError != 0) {
        LogSystemError(listing.problems.readError, "Cannot list all of directory '%s'; the rest of it is left out",
                      PathForLog(dir));
    }
    NameLeftovers(dir, listing.problems);
}

void WalkDirectoryQueue() {
    // Listing is mostly waiting on the file system, so directories are listed ahead on other
    // threads; each holds a directory and a file open at once.
    walkStartNs = WallClockNs();
    const ListingAheadRunning workers(ThreadsForOpenFiles(ListingThreadCount(), 2));
    for (size_t i = 0; i < DirectoryQueue.size(); ++i) ListAhead(i, DirectoryQueue[i].path);
    // The queue grows while it is walked; its length is read again before every step.
    for (size_t i = 0; i < DirectoryQueue.size(); ++i) BrowseDirectory(i);
}
