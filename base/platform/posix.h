// What the POSIX part of the platform (posix.cpp) and the part of the one system beneath it
// (linux.cpp on Linux) say to each other. The POSIX part holds everything that any POSIX
// system does alike; for what only some systems have (a handle that locates a file without
// opening it, a lease, a rename that never replaces, a look at the page cache, many opens in
// one call) it asks the system part, whose functions below return ENOSYS where the system has
// no such thing, and the POSIX part then goes its own, plainer way. A port to another POSIX
// system (macOS, a BSD) writes a system part of its own: the functions under "Provided by the
// system part", each of which may simply return ENOSYS (or false, or -1, as it says).
// Only posix.cpp and the system parts include this.
#ifndef SORVANE_BASE_PLATFORM_POSIX_H_
#define SORVANE_BASE_PLATFORM_POSIX_H_

#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/platform/platform.h"

// ---- Written once, in posix.cpp ----

// How every regular file is opened: read-only, never through a link, never waiting on a
// special file, never becoming the controlling terminal.
constexpr int OPEN_FILE_FLAGS = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

FileStatus FromStat(const struct stat& st);

// Takes the status of a freshly opened `opened` (or its errno) into `fd` and `status`; anything
// but a regular file is closed again, with FILE_CHANGED_ERROR.
[[nodiscard]] int CheckOpenedFile(int opened, FileStatus& status, int& fd);

// What a listing does with one regular file it found: opens it alone, hands its first bytes on
// when they are in memory, and closes it (TakeListedFile).
void OpenListedFile(int dirFd, ListedEntry& entry, WithFirstBytes withFirstBytes);

// Policy: whether a read that must not wait for a device is worth making (0), or the error
// ReadIfInMemory returns instead; and, after one, whether it found `whole` the bytes asked for.
// A tree found warm is trusted to stay warm for a while (posix.cpp says how long).
[[nodiscard]] int MayReadWithoutWaiting(int fd, size_t length, uint64_t offset);
void NoteReadWithoutWaiting(bool whole);

// Policy: how many regular files of one directory a listing gathers before it hands them to
// TakeListedFilesTogether: enough to make one system call worth a whole batch, few enough
// that every listing thread can hold a batch open at once.
constexpr size_t LISTED_FILES_TOGETHER = 64;

// ---- Provided by the system part ----

// Sets up what the system's own C library lets a program tune (its heaps, on Linux).
void TuneSystemLibrary();

// Opens the regular file at `path` as OpenForReading does, but through a handle that first
// only located it, so that nothing but a regular file is ever opened: not a device that a
// swapped directory on the path led to. ENOSYS where the system cannot locate a file without
// opening it, or cannot open it through such a handle (then, as far as it went, nothing but a
// regular file was found there).
[[nodiscard]] int OpenLocatedRegularFile(const std::string& path, FileStatus& status, int& fd);

// Opens, hands on the first bytes of and closes the `count` (at most LISTED_FILES_TOGETHER)
// regular files `entries[indices[i]]` of the open directory `dirFd`, as OpenListedFile does
// for one, with fewer system calls; with `waitForSeenSizes`, as ListDirectory says. False,
// with nothing done, where the system cannot.
bool TakeListedFilesTogether(int dirFd, std::vector<ListedEntry>& entries, const size_t* indices, size_t count,
                             WithFirstBytes withFirstBytes, SizesSeen* waitForSeenSizes);

// 0 when the system holds every page of `length` bytes at `offset` of the open file in memory,
// EAGAIN when it does not, ENOSYS when it cannot tell.
[[nodiscard]] int PagesInMemory(int fd, size_t length, uint64_t offset);

// Reads as ReadAt does, but only what the system holds in memory already: EAGAIN, or a short
// count, rather than a wait for a device; ENOSYS where the system cannot read so.
[[nodiscard]] int ReadWithoutWaiting(int fd, unsigned char* buffer, size_t length, uint64_t offset, size_t& count);

// Renames `from` to `to` in `dirFd` in one step that fails with EEXIST when `to` exists.
// ENOSYS where the system or the file system has no such step.
[[nodiscard]] int RenameWithoutReplacingAt(int dirFd, const std::string& from, const std::string& to);

// Keeps other programs from writing to the open regular file `fd` for as long as it stays
// open, or at least lets WritersStillKeptOut tell that one tried. 0 when it does; EAGAIN when
// another program has it open for writing already, or mapped writable; any other code when the
// system cannot keep writers out of this file (none, then, is known to be writing).
[[nodiscard]] int KeepWritersOut(int fd);
// After KeepWritersOut succeeded: 0 while no other program has begun to open `fd`'s file for
// writing, or to truncate it; FILE_IN_USE_ERROR once one has; the errno when the system cannot
// be asked.
[[nodiscard]] int WritersStillKeptOut(int fd);

// How many descriptors the calling thread's table holds, or -1 where the system cannot tell
// at one look (the POSIX part then asks each number).
int OpenDescriptorCount();

// Besides these, each system part defines the functions of platform.h that only it can
// answer: ViewFileSystemKind, UseOwnDescriptorTable, ThreadProcessorTimes, FindOutputPipeReaders
// and WaitForPipeReadersToEnd (found none, it waits for none), and ProcessorsAllowed (shared.h).

#endif  // SORVANE_BASE_PLATFORM_POSIX_H_
