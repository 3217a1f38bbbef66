#include "walk/browse_directory.h"

#include <cstdio>

#include <wx/log.h>

#include "app/platform.h"
#include "app/scan_state.h"
#include "walk/listing_ahead.h"

namespace {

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

void RecordFile(size_t index, const ListedEntry& entry) {
    if (entry.openError != 0) {
        // Recorded with a made-up size, two unreadable files would look like copies.
        wxLogSysError(entry.openError, "Cannot open file '%s'",
                      PathForLog(JoinPath(DirectoryQueue[index].path, entry.name)));
        return;
    }
    FileRecord record;
    record.name = entry.name;
    record.directory = static_cast<uint32_t>(index);
    record.size = entry.status.size;
    record.device = entry.status.device;
    record.inode = entry.status.inode;
    record.modifiedNs = entry.status.modifiedNs;
    FileList.push_back(std::move(record));
}

void QueueDirectory(size_t index, const ListedEntry& entry) {
    QueuedDirectory sub;
    sub.path = JoinPath(DirectoryQueue[index].path, entry.name);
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

}  // namespace

void BrowseDirectory(size_t index) {
    const std::string dir = DirectoryQueue[index].path;
    std::printf("Browsing: %s\n", dir.c_str());

    const Listing listing = TakeListing(index, dir);
    if (listing.error != 0) {
        wxLogSysError(listing.error, "Cannot list directory '%s'", PathForLog(dir));
        return;
    }
    DirectoryQueue[index].device = listing.status.device;
    DirectoryQueue[index].inode = listing.status.inode;

    for (const ListedEntry& entry : listing.entries) {
        if (entry.kind == EntryKind::RegularFile) RecordFile(index, entry);
    }
    for (const ListedEntry& entry : listing.entries) {
        if (entry.kind == EntryKind::Directory) QueueDirectory(index, entry);
    }
}
