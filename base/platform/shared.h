// What the two platform files share: the rules and the logic that are the same on every
// system, written once in platform_common.cpp, and the few system calls that they are built
// on, which each platform file provides. Only the platform files and platform_common.cpp
// include this; everything else reaches the system through platform.h.
#ifndef SORVANE_BASE_PLATFORM_SHARED_H_
#define SORVANE_BASE_PLATFORM_SHARED_H_

#include <string>

#include <wx/strconv.h>
#include <wx/string.h>

#include "base/platform/platform.h"

// ---- Written once, in platform_common.cpp ----

// True for a name that an interrupted removal left behind (REMOVAL_NAME_PREFIX).
bool IsLeftoverName(const std::string& name);

// Takes the status of the freshly opened descriptor `opened` into `status` and hands it over
// in `fd`; when the status cannot be taken, closes it and returns the errno.
[[nodiscard]] int KeepWithStatus(int opened, FileStatus& status, int& fd);

// KeepWithStatus, for a file that must be a regular one: anything else is closed too, with
// FILE_CHANGED_ERROR.
[[nodiscard]] int KeepIfRegularFile(int opened, FileStatus& status, int& fd);

// What a listing does with a regular file it tried to open, given the open's `error` and, when
// that is 0, its descriptor `fd`: hands its first bytes to `withFirstBytes` (unless null) when
// they are in memory (HandFirstBytesIfInMemory) and closes it. One that
// is not a regular file after all (FILE_CHANGED_ERROR: a link or anything else put there since
// the listing) becomes an Other entry, as if the listing had seen it so; any other error stays
// in entry.error.
void TakeListedFile(int error, int fd, ListedEntry& entry, WithFirstBytes withFirstBytes);

// How many first bytes of a regular file of `status` a listing hands on.
inline size_t FirstBytesLength(const FileStatus& status) {
    return status.size < FIRST_BYTES_READ ? static_cast<size_t>(status.size) : FIRST_BYTES_READ;
}

// Reads the first bytes of the open regular file `fd` of `entry` and hands them to
// `withFirstBytes`, when the system holds them all in memory already (ReadIfInMemory).
void HandFirstBytesIfInMemory(int fd, ListedEntry& entry, WithFirstBytes withFirstBytes);

// A descriptor for each standard stream that has none: otherwise the first file opened would
// get its number, and the report would be written into it, or an answer read from it. Standard
// output gets a descriptor that cannot be written, so that the lost report is noticed.
void FillClosedStandardStreams();

// Sends the log to standard error, each line as `conv` encodes it, without time stamps.
void SendLogToStandardError(const wxMBConv& conv);

// For the stop handler: true when stops are deferred, having kept `stop` as the stop received
// unless one came first. Safe in a signal handler and on any thread.
bool KeptStopWhileDeferred(int stop);
// For the stop handler: when EraseLineOnStop is set, claims the progress line for the stop:
// from then on the line is never drawn again (BeginDrawingProgressLine), and a drawing under
// way is waited for, so that another thread cannot put it back on the screen before the
// process ends; then true, for the handler to erase it. Safe in a signal handler.
bool ClaimLineForStop();
// For the handler of a signal that ends the process: from then on no write of the report
// begins (BeginWritingReport), and one under way on another thread is waited for, so that it
// is not cut short in the middle of a line. Safe in a signal handler.
void EndingReportWrites();

// ---- Provided by each platform file ----

// True when the standard stream `fd` (0, 1 or 2) has no descriptor.
bool StandardStreamClosed(int fd);
// Opens the null device, for writing or for reading only; a descriptor, or -1.
int OpenNullDevice(bool forWriting);
// Makes `to` a copy of the descriptor `from` and closes `from`. Returns 0, or the errno of the
// copy that failed (`from` is closed either way).
[[nodiscard]] int MoveDescriptor(int from, int to);

// The system's text for `error`: an errno value, or on Windows also a Windows code of its own
// (WINDOWS_ERROR_BASE).
wxString ErrorText(int error);

// How many processors the system lets this process run on, or 0 when it cannot tell.
unsigned ProcessorsAllowed();

#endif  // SORVANE_BASE_PLATFORM_SHARED_H_
