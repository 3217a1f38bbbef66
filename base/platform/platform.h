// The platform's contract: everything sorvane asks of the operating system (file-name
// encoding, listing, file status, opening, reading, removing, signals, the terminal and the
// limits of the process). The rest of the program is wxWidgets and standard C++, and reaches
// the system through this header alone.
//
// Each function's promise comes first, the same on every system; what differs comes after it,
// system by system: "Linux:" (linux.cpp, beneath posix.cpp), "POSIX:" (posix.cpp alone, as on
// a POSIX system without Linux's own calls) and "Windows:" (windows.cpp). A port keeps every
// promise, or says here which it cannot keep.
//
// Its calls fail as every function of the program does (base/failure.h): one that can fail
// returns 0 or the code of what failed (here an errno value, on Windows also a Windows code of
// its own, or FILE_CHANGED_ERROR, FILE_REPLACED_ERROR or FILE_IN_USE_ERROR), and gives what it
// produces through out-parameters.
#ifndef SORVANE_BASE_PLATFORM_PLATFORM_H_
#define SORVANE_BASE_PLATFORM_PLATFORM_H_

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include <wx/string.h>

#include "base/failure.h"

// What the file system says about one file at one moment.
struct FileStatus {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    int64_t modifiedNs = 0;  // modification time, nanoseconds since the epoch
    int64_t changedNs = 0;   // status-change time: no program can set it back
    uint64_t links = 0;      // how many names the file has
    bool regular = false;
    bool directory = false;
};

enum class EntryKind { RegularFile, Directory, Link, Other, Unexaminable };

// One entry of a listed directory. For a regular file, `status` comes from the opened file
// itself, or `error` says why it could not be opened; for a directory, `status` holds its
// identity; a Link (a symbolic link, never opened or followed) has its name alone; for an
// Unexaminable entry, `error` says why its kind could not be learnt.
struct ListedEntry {
    std::string name;  // the name's own bytes
    EntryKind kind = EntryKind::Other;
    FileStatus status;
    int error = 0;
    uint64_t prefixHash = 0;  // what a WithFirstBytes made of a regular file's first bytes, or 0
};

// What one listing found besides its entries.
struct ListingProblems {
    int statusError = 0;   // the listed directory's own status could not be taken
    int readError = 0;     // the listing broke off; the entries before it are kept
    std::vector<std::string> leftovers;  // names an interrupted removal may have left behind
};

// Makes every file name, argument and printed path round-trip byte for byte, whatever the
// locale and whether or not the bytes are valid UTF-8, sends the log to standard error, raises
// the limit of open files to what the system allows, and gives standard input, output and
// error a descriptor each, so that no file the program opens can take their numbers. A closed
// standard output stays unwritable. Catches every signal that ends a process unless caught
// (one whose action is set already, ignored or a sanitizer's, keeps it), so that the progress
// line is erased and a write of the report under way finishes first (BeginWritingReport);
// on Linux a file grown past its size limit fails the write (EFBIG) instead of ending the
// process. Calling it again (the tests do) changes nothing more.
// REQUIRES: called first thing in main, before any thread starts.
void SetUpPlatform();

// Logs the error line "<message> (error N: <the system's text for N>)<note>" on standard error,
// for a system's code `error`: an errno value, which is N, or a Windows code of its own
// (WINDOWS_ERROR_BASE), whose number N and text are Windows' own.
void LogSystemErrorLine(int error, const wxString& message, const wxString& note = wxString());
template <typename... Args>
void LogSystemError(int error, const wxString& format, const Args&... args) {
    LogSystemErrorLine(error, wxString::Format(format, args...));
}

// Paths are kept as the file system's own bytes. These convert them for wxWidgets (log
// messages, the working directory) without losing a byte.
wxString PathForLog(const std::string& path);
std::string PathFromWx(const wxString& path);

// The separator that joins a directory and an entry name. POSIX: '/'. Windows: '\\'.
#ifdef _WIN32
constexpr char PATH_SEPARATOR = '\\';
#else
constexpr char PATH_SEPARATOR = '/';
#endif

// The arguments argv[1] .. argv[argc-1] as paths in the program's own form (a null argument is
// the empty string).
// Windows: they come whole from the wide command line, not from the code page's lossy `argv`.
std::vector<std::string> CommandLineArguments(int argc, char** argv);

// True for a path that names the root of a file system, which loses its meaning without its
// last separator.
// POSIX: "/". Windows: "C:\", "\\server\share\" and "\".
bool IsRootPath(const std::string& path);

// `dir`, the separator and `name`.
// POSIX: a `dir` that ends with the separator, as the root does, takes no second: "/etc", not
// "//etc", which the system reads alike but a person or a script comparing paths does not.
// Windows: the separator is always added, also after a `dir` that ends with one: the file a.txt
// in the drive root C:\ is named C:\\a.txt.
inline std::string JoinPath(const std::string& dir, const std::string& name) {
    std::string path;
    path.reserve(dir.size() + 1 + name.size());
    path += dir;
#ifdef _WIN32
    path += PATH_SEPARATOR;
#else
    if (dir.empty() || dir.back() != PATH_SEPARATOR) path += PATH_SEPARATOR;
#endif
    path += name;
    return path;
}

// Where a person reads the manual on this system, and whether an argument looks like an option
// ("-r", "--help"), which sorvane does not have: it still takes it as a directory, but says so
// when nothing of that name exists.
// POSIX: "man sorvane". Windows: "sorvane.txt", and "/?" looks like an option too.
#ifdef _WIN32
constexpr const char* MANUAL_REFERENCE = "sorvane.txt";
inline bool LooksLikeAnOption(const std::string& argument) {
    return argument.rfind("-", 0) == 0 || argument.rfind("/?", 0) == 0;
}
#else
constexpr const char* MANUAL_REFERENCE = "man sorvane";
inline bool LooksLikeAnOption(const std::string& argument) { return argument.rfind("-", 0) == 0; }
#endif

// How the hidden name under which a duplicate waits while it is being removed begins (the rest
// is chosen at random), and so what tells a later run that such a name was left behind.
constexpr const char* REMOVAL_NAME_PREFIX = ".sorvane-removal-";

// The most of a regular file's first bytes that a listing reads while it holds it open.
constexpr size_t FIRST_BYTES_READ = 4096;

// What a listing does with the first bytes of a regular file it held open, its status already
// in `entry`: `bytes` holds all of them, min(size, FIRST_BYTES_READ), as the file held them then.
// Only bytes the system held in memory already are read, so that a listing does not wait for a
// device, unless the listing is told to wait for size twins (ListDirectory's waitForSeenSizes).
using WithFirstBytes = void (*)(ListedEntry& entry, const unsigned char* bytes, size_t count);

// Policy: the most threads that list directories at once besides the walk's own. A listing
// holds a batch of files open at once (Linux), and the system's part sizes its batches by it;
// base/threads.h starts no more listing workers than this.
constexpr unsigned MAX_LISTING_THREADS = 16;
// Policy: the most threads that list at once while the listings wait on the disk rather than
// on the processors, whatever the processors: as many as keep a cold disk's queue full.
constexpr unsigned MAX_WAITING_LISTING_THREADS = 32;

// The sizes of the files a walk has met so far, shared by the threads that list: a file whose
// size was met before is a size twin, whose first bytes the hashing pass would read anyway.
struct SizesSeen {
    // Threads that list side by side meet a size in one of many parts, each under its own lock.
    static constexpr size_t PARTS = 64;
    struct Part {
        std::mutex lock;
        std::unordered_set<uint64_t> sizes;  // guarded by `lock`
    };
    Part parts[PARTS];
};

// Notes `size` in `seen`, and returns whether it was there before. Any thread may call it.
bool SeenBefore(SizesSeen& seen, uint64_t size);

// Forgets every size, for the next walk.
// REQUIRES: no thread calls SeenBefore meanwhile.
void ForgetSizes(SizesSeen& seen);

// Lists `dir` into `entries`, leaving out "." and "..", hidden entries and the names an
// interrupted removal may have left (REMOVAL_NAME_PREFIX), which go to `problems`. Regular files are
// opened relative to the directory being listed, without following links, their first bytes
// handed to `withFirstBytes` (unless it is null) when they were in memory, and closed; special
// files, links and anything else are never opened. `dirStatus` receives the listed
// directory's own identity. With `expected`, `dir` is listed only if it is the very directory
// of that device and inode, and not a link: otherwise FILE_CHANGED_ERROR, and nothing is
// listed. Without it, a link is followed. Returns 0, or the errno that kept `dir` from being
// listed at all; whatever else went wrong is in `problems`.
// POSIX: hidden entries are the names that start with a dot; of the removal's names, only
// those of regular files that the running user owns go to `problems`, since anyone who may
// write to the directory can make such a name. Linux: a directory's regular files are opened,
// read and closed in batches through io_uring where the system gives one.
// Windows: hidden entries are those with the hidden or the system attribute; every name of the
// removal's goes to `problems`.
//
// With `waitForSeenSizes`, every regular file's size is noted there, and a file whose size was
// noted before has its first bytes read (and handed on) even when they are not in memory,
// waiting for the device: it is a size twin, and a cold disk gets many such reads in flight at
// once while the listing holds the files open anyway. On Linux with io_uring only; elsewhere
// the first bytes of a cold file are left to the hashing pass, as without it.
[[nodiscard]] int ListDirectory(const std::string& dir, const FileStatus* expected, std::vector<ListedEntry>& entries,
                  FileStatus& dirStatus, ListingProblems& problems, WithFirstBytes withFirstBytes = nullptr,
                  SizesSeen* waitForSeenSizes = nullptr);

// Takes the status of what the link `path` leads to, through every link on the way, without
// opening anything: only ever to tell which file a link points to, never to walk or compare.
// ENOENT for a link that leads nowhere; ENOSYS on Windows, whose walk notes no links.
[[nodiscard]] int StatLinkTarget(const std::string& path, FileStatus& status);

// Opens a regular file read-only into `fd`, never following a link and never blocking on a
// special file, and takes the status of what was opened. FILE_CHANGED_ERROR for anything but a
// regular file; FILE_REPLACED_ERROR when what was opened is not the file that the path led to
// when it was located.
// Linux: the path is first only located (O_PATH), and only a regular file is opened, through
// that handle, by way of /proc, which in a container or a chroot may lead elsewhere; from its
// first call on a thread to that thread's end, one more descriptor stays open in the thread's
// table, a handle on /proc/thread-self/fd.
// POSIX: the path is opened, and what it led to is checked once open: a directory on it
// swapped for a link can lead the open to a special file, which is closed unread.
// Windows: the entry itself is opened, never what a reparse point leads to.
[[nodiscard]] int OpenForReading(const std::string& path, FileStatus& status, int& fd);

// Reads up to `length` bytes at `offset` into `buffer`; `count` is 0 at the end of the file.
[[nodiscard]] int ReadAt(int fd, unsigned char* buffer, size_t length, uint64_t offset, size_t& count);

// ReadAt, but only of what the system holds in memory already: rather than wait for a device
// it returns EAGAIN, or a short count. ENOSYS where the system cannot tell what it holds.
// Linux: cachestat and RWF_NOWAIT. POSIX and Windows: always ENOSYS.
[[nodiscard]] int ReadIfInMemory(int fd, unsigned char* buffer, size_t length, uint64_t offset, size_t& count);

// Sets `inMemory` to whether the system holds all `length` bytes at `offset` of the open file
// in memory, without reading any of them. ENOSYS where the system cannot tell.
// Linux: cachestat. POSIX and Windows: always ENOSYS.
[[nodiscard]] int HeldInMemory(int fd, uint64_t offset, uint64_t length, bool& inMemory);

// Hints that the whole file is about to be read once from start to end. Windows: no hint.
void AdviseSequential(int fd);

// Takes the status of an open file.
[[nodiscard]] int StatOpenFile(int fd, FileStatus& status);

void CloseFile(int fd);

// Opens the directory `path` into `fd` for work relative to it, and takes its status. How the
// path gets there does not matter: callers compare the status with what they expect.
[[nodiscard]] int OpenDirectory(const std::string& path, int& fd, FileStatus& status);

// The status of the entry `name` of the open directory `dirFd` itself, not of a link's target.
[[nodiscard]] int StatAt(int dirFd, const std::string& name, FileStatus& status);

// OpenForReading of the entry `name` of the open directory `dirFd`.
[[nodiscard]] int OpenAt(int dirFd, const std::string& name, FileStatus& status, int& fd);

// Renames `from` to `to`, both in the open directory `dirFd`, unless `to` exists (EEXIST).
// Linux: one step (renameat2). POSIX: a hard link and an unlink, or on a file system without
// links a look and a rename, between which another program could make `to`. Windows: one step.
[[nodiscard]] int RenameAtWithoutReplacing(int dirFd, const std::string& from, const std::string& to);

// True for an error that says the file system has no room left (space, or the user's quota).
// Windows: space alone.
bool IsOutOfRoom(int error);

// A file held open while a duplicate is removed, the duplicate itself (OpenForRemoval) or the
// copy that stays (OpenToKeep), until CloseRemovalHold. Its bytes can be read through `fd`.
struct RemovalHold {
    int fd = -1;
    // Whether the system keeps other programs from writing to the file while it is held; when
    // false, only a change of its status can tell that one wrote to it.
    bool writersKeptOut = false;
    FileStatus status;  // taken once writers were kept out, as far as they can be
};

// Opens the regular file `name` of the open directory `dirFd` (never a link's target) to
// remove it, keeping other programs from writing to it while it is held, as far as the system
// can: FILE_IN_USE_ERROR when one has it open for writing already.
// Linux: a read lease: a program that opens the file for writing, or truncates it, meanwhile
// waits until the hold is closed; it is refused while anyone has the file open for writing or
// mapped writable. A file of another user (unless the program may take leases on any file, as
// root may), and file systems without leases, get no lease. POSIX: writers are never kept out,
// nor is one known to hold the file.
// Windows: the handle lets nobody else write, and FILE_IN_USE_ERROR also means that a program
// holds the file without letting others remove it.
[[nodiscard]] int OpenForRemoval(int dirFd, const std::string& name, RemovalHold& hold);

// OpenForRemoval of the file that stays while its copy is removed: held against writers in the
// same way, so that what was compared is what stays.
// Windows: nobody else may write to it, nor remove or rename it, while it is held.
[[nodiscard]] int OpenToKeep(int dirFd, const std::string& name, RemovalHold& hold);

// 0 while the held file is as it was when it was held; FILE_IN_USE_ERROR once a program began
// to open it for writing (it waits for the hold), FILE_CHANGED_ERROR when writers could not be
// kept out and its status changed, or the errno of the status call.
[[nodiscard]] int CheckHeld(const RemovalHold& hold);

// Removes the entry `name` of `dirFd`, the held file. Nothing is removed when CheckHeld finds
// it otherwise than it was held. `freed` tells whether that was the file's last name, so that
// its bytes go. `writerRaced` tells that a program began to open it for writing between the
// last look and the removal, and now writes to a file without a name; where writers could not
// be kept out, that its size or modification time moved meanwhile.
[[nodiscard]] int RemoveHeld(int dirFd, const std::string& name, RemovalHold& hold, bool& freed, bool& writerRaced);

// Lets go of the file of `hold`; a writer that waited for it goes on.
void CloseRemovalHold(RemovalHold& hold);

// Some file systems show files that live on another file system under their own paths and
// identities (FUSE, overlays, network shares, which may reach this very machine): a file on
// one of them and a file elsewhere cannot be told apart as two files by their identity. Sets
// `kind` to the name of such a file system holding the open file or directory `fd`, or to
// empty for a file system that only holds its own files. Fails when the kind cannot be asked.
// Linux: by fstatfs's magic numbers. POSIX: it cannot be asked (ENOSYS).
// Windows: network shares and the user-space file systems (WinFsp, Dokan).
[[nodiscard]] int ViewFileSystemKind(int fd, std::string& kind);

// The wall clock, in nanoseconds since the epoch, as the file system stamps times.
int64_t WallClockNs();

// While deferred, a stop only sets what StopSignalReceived returns, so that a step in progress
// can finish; otherwise it ends the process at once, the way the stop does by default.
// POSIX: a stop is the signal interrupt, terminate, hang-up or quit.
// Windows: Ctrl-C, Ctrl-Break or the closing of the console.
void DeferStopSignals(bool defer);
// The first stop received while deferred, or 0. Only EndBySignal needs to know which.
// POSIX: the signal's number. Windows: the console event's number plus one.
int StopSignalReceived();
// Ends the process the way the stop `number` (from StopSignalReceived) does by default, so
// that the caller sees it.
// POSIX: by the signal itself. Windows: with the status of a program that Ctrl-C ended.
[[noreturn]] void EndBySignal(int number);

// While set, a stop signal that ends the process first erases the terminal's current line
// (the progress line) on standard error.
void EraseLineOnStop(bool erase);
// Around each drawing of the progress line. Begin is false once a stop signal has erased the
// line on its way to end the process: the line must not be drawn again meanwhile. When it is
// true, End must follow once the line is written; a stop waits for that before it erases,
// so that a line written just after the erasing cannot stay on the screen.
bool BeginDrawingProgressLine();
void EndDrawingProgressLine();

// The terminal's sequence that takes the cursor to the start of its line and erases from there
// to the end of the screen: how the progress line is cleared, with any rows a narrowed window
// wrapped it onto. Windows: its console too (virtual terminal processing).
constexpr char ERASE_LINE[] = "\r\033[J";
// Drawn between these, the line is never wrapped as it is written, even in a window narrowed
// after its width was asked: the terminal cuts it at the right margin, so that the cursor's
// return takes it to the line's only row, which the next erasing clears. Whatever ends the
// drawing early (a stop) turns wrapping on again.
constexpr char WRAP_OFF[] = "\033[?7l";
constexpr char WRAP_ON[] = "\033[?7h";

// True when standard input, output or error is a terminal.
bool StandardInputIsTerminal();
bool StandardOutputIsTerminal();
bool StandardErrorIsTerminal();

// True when the terminal on standard input hands over whole lines, as it does unless another
// program (a pager, an editor) has it take single keys.
bool TerminalTakesWholeLines();

// Reads what standard input has, up to `length` bytes; `count` is 0 at its end.
[[nodiscard]] int ReadStandardInput(char* buffer, size_t length, size_t& count);

// Waits up to `milliseconds` for standard input to hold something to read (from a terminal
// that takes whole lines: a whole line, or its end) and sets `ready`; reads nothing.
[[nodiscard]] int WaitForStandardInput(int milliseconds, bool& ready);

// Throws away whatever was typed at the terminal on standard input and not read yet.
// `discarded` tells whether a whole line was among it.
[[nodiscard]] int DiscardTypedInput(bool& discarded);

// What has become of what was written to standard output, when that is a pipe.
struct OutputPipe {
    bool isPipe = false;      // the rest is meaningless otherwise
    bool readerGone = false;  // no process holds its reading end any more
    uint64_t unread = 0;      // bytes written into it that were not read (0 where unknown:
                              // Windows)
};
[[nodiscard]] int LookAtOutputPipe(OutputPipe& pipe);

// Puts the null device in the place of standard output, so that whoever reads the pipe or
// the terminal there sees its end while the program goes on.
[[nodiscard]] int EndStandardOutput();

// From now on a write to a pipe whose reader has gone fails with EPIPE, rather than ending the
// process without a word. POSIX: SIGPIPE is ignored. Windows: it always fails the write.
void FailWritesToAbandonedPipes();

// Waits up to `milliseconds` for the pipe on standard output to lose its reader, reading and
// writing nothing, and sets `gone` once no process holds its reading end. ENOSYS where the
// system cannot wait for that (Windows, where only a write tells).
int WaitForOutputPipeReaderToLeave(int milliseconds, bool& gone);

// The processes that read the pipe on standard output, as far as this process may see them.
struct PipeReaders {
    std::string pipe;    // how the system names the pipe among a process's open files
    bool found = false;  // at least one process other than this one held it open for reading
};

// Looks for the processes that hold the pipe on standard output open for reading. On Linux
// through /proc, which shows the open files of this user's processes (of all, to root);
// `found` stays false where there is no /proc, where every reader is another user's, and on
// Windows, which cannot tell.
int FindOutputPipeReaders(PipeReaders& readers);

// Waits, reading nothing, until no process holds the pipe of `readers` open for reading: every
// one found has ended or let go of it, and so has every one it was handed on to since (a
// command run from a pager). Returns at once when none was found.
int WaitForPipeReadersToEnd(const PipeReaders& readers);

// When standard output is a regular file, takes the last `length` bytes written to it away
// again: the part of a line that a failed write left in it. Leaves the file as it is when
// anything lies beyond what was written (another program appended to it), and anything that
// is not a regular file.
void CutStandardOutputBack(uint64_t length);

// Around each write of the report to standard output. Begin is false once a signal that ends
// the process is on its way: nothing more may be written. When it is true, End must follow as
// soon as the write returns; the ending waits for that (for a while), so that a report in a
// file holds whole lines, never the start of one that the ending cut short.
bool BeginWritingReport();
void EndWritingReport();

// The width of the terminal on standard error in columns, or 0 when it is not known.
unsigned TerminalWidth();

// How many processors this process may run on.
// Linux: its processor mask. POSIX: every processor the system has.
unsigned ProcessorCount();

// How long the calling thread has run on a processor (`runningNs`) and waited for one while it
// was ready to run (`readyNs`), since it started; the rest of its time it waited for something
// else, such as a device or the network, or another thread. `deviceReads` counts the reads of
// a device that it started, so that a wait on the disk can be told from one on a lock.
// ENOSYS where the system does not say.
int ThreadProcessorTimes(int64_t& runningNs, int64_t& readyNs, uint64_t& deviceReads);

// How many more files and directories the calling thread may hold open at once, with the
// limit as it is and the descriptors already open in its table; never more than a few million.
size_t DescriptorsAvailable();

// Gives the calling thread a table of descriptors of its own, holding only the standard
// streams, in which it opens and closes its files from now on: threads that share one table
// wait for one another at every open and close. Its files are then its alone: no other thread
// may use a descriptor it opened, nor it one of theirs, and the limit of open files holds for
// each table apart. Where the system cannot, the thread goes on in the table it shares.
// Linux: close_range's unshare (5.9 on); a descriptor's number, and /proc/thread-self/fd, mean
// the calling thread's own; /proc/self/fd shows the first thread's. POSIX: it cannot (ENOSYS).
// Windows: handles belong to the process, and nothing changes.
// REQUIRES: called first thing in a new thread, before it opens anything.
[[nodiscard]] int UseOwnDescriptorTable();

// How many more bytes of address space the process may map: what a limit on it (ulimit -v)
// leaves, or a 32-bit program's 2 GiB; UINT64_MAX where nothing short of the machine bounds it.
uint64_t AddressSpaceLeft();

// A thread that StartThread started, until JoinThread: on Linux its pthread_t, on Windows its
// handle.
struct ThreadHandle {
    uintptr_t id = 0;
};

// Starts a thread that runs run(argument) on a stack of `stackBytes`, whatever the system's
// default is (8 MiB on Linux): the threads' stacks are most of what the program's address
// space holds, and a 32-bit program has little. Returns 0, or the code of what kept it from
// starting (no more threads, or no memory for its stack); `run` must not throw.
[[nodiscard]] int StartThread(size_t stackBytes, void (*run)(void*), void* argument, ThreadHandle& thread);

// Waits for a thread that StartThread started to return, and lets go of it.
void JoinThread(ThreadHandle& thread);

#endif  // SORVANE_BASE_PLATFORM_PLATFORM_H_
