/*
 * Hashes a recorded file by folding each chunk that ReadRecordedFile delivers into a running
 * value, tells which records still lack a prefix hash, and turns a record's readError into a log
 * message.
 */
#include "dedupe/content_hash.h"

#include <wx/log.h>

#include "base/hash_kernel.h"
#include "base/platform/platform.h"
#include "base/scan_state.h"

int HashFileContents(const FileRecord& record, ContentHash& hash, uint64_t length) {
    // Cleared first, since the running value is both seed and result: a reused hash would
    // otherwise carry over into this file.
    hash = ContentHash();
    return ReadRecordedFile(
        record, length, [&](const unsigned char* bytes, size_t count) { hash.value = ExtendHash(hash.value, bytes, count); },
        hash.reads);
}

bool PrefixUnread(const FileRecord& record) { return record.size > 0 && record.prefixHash == 0; }

void LogReadFailure(const FileRecord& record) {
    if (record.readError == FILE_CHANGED_ERROR) {
        wxLogError("'%s' changed while it was being compared; it is left out", PathForLog(PathOf(record)));
    } else if (record.readError == SIZE_OVERSTATED_ERROR) {
        wxLogWarning("'%s' holds fewer bytes than its size says, so its content cannot be compared; it is left out",
                     PathForLog(PathOf(record)));
    } else if (record.readError == FILE_REPLACED_ERROR) {
        wxLogError("'%s' is no longer the file that was found there; it is left out", PathForLog(PathOf(record)));
    } else if (record.readError == SIZE_UNTOLD_ERROR) {
        wxLogWarning("'%s' holds bytes although its size reads 0, so its content cannot be compared; it is left out",
                     PathForLog(PathOf(record)));
    } else {
        // Any other code is taken as an errno value, so the program's own codes must be tested
        // before this.
        LogSystemError(record.readError, "Cannot read '%s'; it is left out", PathForLog(PathOf(record)));
    }
}
