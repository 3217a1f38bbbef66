#include "walk/browse_directory.h"

#include <algorithm>
#include <cerrno>

#include <wx/log.h>

#include "base/out_of_memory.h"
#include "base/threads.h"
#include "base/platform/platform.h"
#include "base/report_output.h"
#include "base/scan_state.h"
#include "walk/listing_ahead.h"

namespace {

// Files are recorded against the clock as the walk began, which is no later than any of their
// records was taken. Set by WalkDirectoryQueue before the first listing, then only read, all on
// the walking thread; the listing workers never see it.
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

// Every argument is a directory, but one that looks like an option and names nothing was most
// likely meant as one: the error line then says that there are none.
wxString NoteOnOptions(size_t index, int error) {
    const QueuedDirectory& dir = DirectoryQueue[index];
    if (dir.parent >= 0 || (error != ENOENT && error != EINVAL) || !LooksLikeAnOption(dir.path)) return wxString();
    return wxString::Format(". sorvane takes no options: every argument is a directory to search; see %s.",
                            MANUAL_REFERENCE);
}

void RecordFile(size_t index, const ListedEntry& entry) {
    if (entry.error != 0) {
        // Recorded with a made-up size, two unreadable files would look like copies.
        LogSystemError(entry.error, "Cannot open file '%s'", PathForLog(EntryPath(index, entry.name)));
        return;
    }
    if (!RecordCanHold(static_cast<uint32_t>(index), entry.status)) {
        wxLogError("'%s' is left out: too many of the files found lie on a file system other than their directory's",
                   PathForLog(EntryPath(index, entry.name)));
        return;
    }
    FileList.push_back(RecordOf(entry.name, static_cast<uint32_t>(index), entry.status, walkStartNs));
    FileList.back().prefixHash = entry.prefixHash;
}

// A link is never followed, but the question warns of those that a yes would leave dangling:
// each is noted by its name alone, which costs no call to the system.
void RecordLink(size_t index, const ListedEntry& entry) {
    FileStatus onItsDirectory;
    onItsDirectory.device = DirectoryQueue[index].device;
    LinkList.push_back(RecordOf(entry.name, static_cast<uint32_t>(index), onItsDirectory, walkStartNs));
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
    ListAhead(DirectoryQueue.size(), sub);
    DirectoryQueue.push_back(std::move(sub));
}

// A later run must not pass over a copy that only an interrupted removal's hidden name holds.
// A user's own file may have such a name too, so the warning does not claim to know.
void NameLeftovers(const std::string& dir, const ListingProblems& problems) {
    for (const std::string& name : problems.leftovers) {
        wxLogWarning("'%s' may have been left by an interrupted removal: if so, it holds a duplicate that was being "
                     "removed; rename it to keep it, or remove it", PathForLog(JoinPath(dir, name)));
    }
}

// Stops the workers on every way out of the walk.
struct ListingAheadRunning {
    ListingAheadRunning(unsigned threads, unsigned waitingThreads) { StartListingAhead(threads, waitingThreads); }
    ~ListingAheadRunning() { StopListingAhead(); }
    ListingAheadRunning(const ListingAheadRunning&) = delete;
    ListingAheadRunning& operator=(const ListingAheadRunning&) = delete;
};

}  // namespace

void BrowseDirectory(size_t index) {
    const std::string dir = DirectoryQueue[index].path;
    PrintBrowsing(dir);

    const Listing listing = TakeListing(index, DirectoryQueue[index]);
    ThrowIfNoMemoryFor(listing.error);
    ThrowIfNoMemoryFor(listing.problems.readError);
    if (listing.error == FILE_CHANGED_ERROR) {
        wxLogWarning("Not entering '%s': it is no longer the directory that was found there (it, or one above it, "
                     "was replaced, for instance by a link)", PathForLog(dir));
        return;
    }
    if (listing.error != 0) {
        DirectoryQueue[index].unlisted = true;
        LogSystemErrorLine(listing.error, wxString::Format("Cannot list directory '%s'", PathForLog(dir)),
                           NoteOnOptions(index, listing.error));
        return;
    }
    // A subdirectory keeps the identity its parent's listing saw, which its own listing was
    // held to; only a starting directory, reached wherever its path leads, learns it here.
    if (listing.problems.statusError != 0) {
        LogSystemError(listing.problems.statusError, "Cannot take the status of directory '%s'", PathForLog(dir));
    } else if (DirectoryQueue[index].parent < 0) {
        DirectoryQueue[index].device = listing.status.device;
        DirectoryQueue[index].inode = listing.status.inode;
    }
    for (const ListedEntry& entry : listing.entries) {
        if (entry.kind == EntryKind::RegularFile) RecordFile(index, entry);
        if (entry.kind == EntryKind::Link) RecordLink(index, entry);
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
    // threads; each holds a directory and a file open at once. On a cold disk far more
    // listings must wait at once than there are processors.
    walkStartNs = WallClockNs();
    const unsigned waitingThreads = ThreadsForOpenFiles(WaitingListingThreadCount(), 2);
    const ListingAheadRunning workers(std::min(ListingThreadCount(), waitingThreads), waitingThreads);
    for (size_t i = 0; i < DirectoryQueue.size(); ++i) ListAhead(i, DirectoryQueue[i]);
    // The queue grows while it is walked; its length is read again before every step.
    for (size_t i = 0; i < DirectoryQueue.size(); ++i) BrowseDirectory(i);
}
