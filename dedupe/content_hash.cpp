#include "dedupe/content_hash.h"

#include <wx/log.h>

#include "base/platform.h"
#include "base/scan_state.h"

ContentHash HashFileContents(const FileRecord& record, uint64_t length) {
    ContentHash result;
    result.error = ReadRecordedFile(
        record, length, [&](const unsigned char* bytes, size_t count) { result.value = ExtendHash(result.value, bytes, count); },
        result.reads);
    return result;
}

bool PrefixUnread(const FileRecord& record) { return record.size > 0 && record.prefixHash == 0; }

void LogReadFailure(const FileRecord& record) {
    if (record.readError == FILE_CHANGED_ERROR) {
        wxLogError("'%s' changed while it was being compared; it is left out", PathForLog(PathOf(record)));
    } else {
        LogSystemError(record.readError, "Cannot read '%s'; it is left out", PathForLog(PathOf(record)));
    }
}
