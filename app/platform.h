// Everything sorvane asks of the operating system: file-name encoding, listing, file status,
// opening, reading and removing. The rest of the program is wxWidgets and standard C++.
#ifndef SORVANE_APP_PLATFORM_H_
#define SORVANE_APP_PLATFORM_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <wx/string.h>

// Set when a file's status no longer matches what was recorded of it, or it is not a regular
// file any more. Distinct from every errno value.
constexpr int FILE_CHANGED_ERROR = -1;

// What the file system says about one file at one moment.
struct FileStatus {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    int64_t modifiedNs = 0;  // modification time, nanoseconds since the epoch
    bool regular = false;
};

enum class EntryKind { RegularFile, Directory, Other };

// One visible entry of a listed directory. For a regular file, `status` comes from the opened
// file itself, or `openError` says why it could not be opened; for a directory, `status` holds
// its identity.
struct ListedEntry {
    std::string name;  // the name's own bytes
    EntryKind kind = EntryKind::Other;
    FileStatus status;
    int openError = 0;
};

// Makes every file name, argument and printed path round-trip byte for byte, whatever the
// locale and whether or not the bytes are valid UTF-8, sends the log to standard error, and
// raises the limit of open files to what the system allows. Call once, first thing in main.
void SetUpPlatform();

// Paths are kept as the file system's own bytes. These convert them for wxWidgets (log
// messages, the working directory) without losing a byte.
wxString PathForLog(const std::string& path);
std::string PathFromWx(const wxString& path);

// The separator that joins a directory and an entry name.
constexpr char PATH_SEPARATOR = '/';

// `dir`, the separator and `name`. The separator is always added, also after a `dir` that ends
// with one.
std::string JoinPath(const std::string& dir, const std::string& name);

// Lists `dir` into `entries`, leaving out "." and ".." and hidden names (those that start with
// a dot). Regular files are opened without following links and never read; special files,
// links and anything else are never opened. Returns 0, or the errno that kept `dir` from being
// listed. `dirStatus` receives the listed directory's own identity.
int ListDirectory(const std::string& dir, std::vector<ListedEntry>& entries, FileStatus& dirStatus);

// Takes the status of `path` itself, not of a link's target. Returns 0 or an errno.
int StatPath(const std::string& path, FileStatus& status);

// Opens a regular file read-only, never following a link and never blocking on a special file.
// Returns the descriptor, or -1 with `error` set (FILE_CHANGED_ERROR for a non-regular file).
int OpenForReading(const std::string& path, FileStatus& status, int& error);

// Reads up to `length` bytes at `offset`. Returns the count read (0 at end of file) or -1 with
// errno set.
long ReadAt(int fd, unsigned char* buffer, size_t length, uint64_t offset);

// Hints that the whole file is about to be read once from start to end.
void AdviseSequential(int fd);

// Takes the status of an open file. Returns 0 or an errno.
int StatOpenFile(int fd, FileStatus& status);

void CloseFile(int fd);

// Removes the directory entry `path`. Returns 0 or an errno.
int RemoveFile(const std::string& path);

// Renames `from` to `to` unless `to` exists (EEXIST then). Returns 0 or an errno.
int RenameWithoutReplacing(const std::string& from, const std::string& to);

// The directory part of `path`, without its last separator.
std::string DirectoryOf(const std::string& path);

// True when standard error is a terminal.
bool StandardErrorIsTerminal();

// How many reads can usefully run at once on this machine.
unsigned ProcessorCount();

#endif  // SORVANE_APP_PLATFORM_H_
