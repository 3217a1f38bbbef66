// The platform's POSIX part: everything that any POSIX system does alike, written once for
// Linux and any other. What only one system has it asks of that system's part (posix.h),
// and it goes the plain POSIX way where that part has no such thing.
#include "base/platform/platform.h"
#include "base/platform/posix.h"
#include "base/platform/shared.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include <wx/log.h>
#include <wx/strconv.h>

namespace {

// File names are bytes, not text. Invalid UTF-8 bytes decode to private-use characters that
// encode back to the same bytes, so a Latin-1 name never turns into its UTF-8 look-alike.
// Made before main and never changed: any thread may convert with it.
wxMBConvUTF8 fileNameConv(wxMBConvUTF8::MAP_INVALID_UTF8_TO_PUA);

int64_t Nanoseconds(const struct timespec& time) {
    return static_cast<int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

bool IsHiddenName(const char* name) { return name[0] == '.'; }

// The regular files of one listing, taken a batch at a time (TakeListedFilesTogether).
struct PendingFiles {
    size_t indices[LISTED_FILES_TOGETHER];
    size_t count = 0;
};

void OpenPendingFiles(int dirFd, std::vector<ListedEntry>& entries, PendingFiles& pending,
                      WithFirstBytes withFirstBytes, SizesSeen* waitForSeenSizes) {
    if (!TakeListedFilesTogether(dirFd, entries, pending.indices, pending.count, withFirstBytes, waitForSeenSizes)) {
        for (size_t i = 0; i < pending.count; ++i) OpenListedFile(dirFd, entries[pending.indices[i]], withFirstBytes);
    }
    pending.count = 0;
}

// Fills in the kind from the listing when it knows, and from the entry's own status (never a
// link's target) when it does not. Directories get their identity for the loop check; a
// regular file is opened later, with others of its directory.
void ClassifyEntry(int dirFd, unsigned char type, ListedEntry& entry) {
    if (type == DT_REG) {
        entry.kind = EntryKind::RegularFile;
    } else if (type == DT_LNK) {
        entry.kind = EntryKind::Link;
    } else if (type == DT_DIR || type == DT_UNKNOWN) {
        struct stat st;
        if (fstatat(dirFd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            entry.kind = EntryKind::Unexaminable;
            entry.error = errno;
            return;
        }
        if (S_ISDIR(st.st_mode)) {
            entry.kind = EntryKind::Directory;
            entry.status = FromStat(st);
        } else if (S_ISREG(st.st_mode)) {
            entry.kind = EntryKind::RegularFile;
        } else if (S_ISLNK(st.st_mode)) {
            entry.kind = EntryKind::Link;
        }
    }
}

void RaiseOpenFileLimit() {
    struct rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
}

// The kernel grows the descriptor table by doubling, each time while every thread that opens
// files waits for it; growing it once at the start, to what the readers can use, saves that.
void GrowDescriptorTable() {
    constexpr int READERS_USE = 1024;
    struct rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur <= static_cast<rlim_t>(READERS_USE)) return;
    const int high = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, READERS_USE - 1);
    if (high >= 0) close(high);
}

constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// Every other signal that ends a process unless it is caught, a fault's too: however the run
// ends, the progress line goes and a report in a file keeps whole lines. The real-time
// signals, whose numbers the C library settles, join them in CatchEndingSignals.
constexpr int OTHER_ENDING_SIGNALS[] = {
    SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGIO, SIGSYS, SIGTRAP, SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL,
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};

void EndAsTheSignalDoes(int number) {
    if (ClaimLineForStop()) {
        [[maybe_unused]] ssize_t ignored = write(STDERR_FILENO, ERASE_LINE, sizeof ERASE_LINE - 1);
        ignored = write(STDERR_FILENO, WRAP_ON, sizeof WRAP_ON - 1);
    }
    EndingReportWrites();
    ::signal(number, SIG_DFL);
    raise(number);
}

void OnStopSignal(int number) {
    if (KeptStopWhileDeferred(number)) return;
    EndAsTheSignalDoes(number);
}

// A signal that was ignored when the program started (nohup, a background job) stays ignored,
// and one that has a handler already (a sanitizer's) keeps it.
void Catch(int number, void (*handler)(int)) {
    struct sigaction previous;
    if (sigaction(number, nullptr, &previous) != 0 || previous.sa_handler != SIG_DFL) return;
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(number, &action, nullptr);
}

void CatchEndingSignals() {
    for (int number : STOP_SIGNALS) Catch(number, OnStopSignal);
    for (int number : OTHER_ENDING_SIGNALS) Catch(number, EndAsTheSignalDoes);
    for (int number = SIGRTMIN; number <= SIGRTMAX; ++number) Catch(number, EndAsTheSignalDoes);
    // Only the report is written to a file: one grown past the limit of a file's size fails its
    // write, as a full disk does, and the report is cut back to whole lines, rather than the
    // process ending with a line cut short.
    struct sigaction previous;
    if (sigaction(SIGXFSZ, nullptr, &previous) == 0 && previous.sa_handler == SIG_DFL) ::signal(SIGXFSZ, SIG_IGN);
}

}  // namespace

FileStatus FromStat(const struct stat& st) {
    FileStatus status;
    status.device = st.st_dev;
    status.inode = st.st_ino;
    status.size = static_cast<uint64_t>(st.st_size);
    status.modifiedNs = Nanoseconds(st.st_mtim);
    status.changedNs = Nanoseconds(st.st_ctim);
    status.links = st.st_nlink;
    status.regular = S_ISREG(st.st_mode);
    status.directory = S_ISDIR(st.st_mode);
    return status;
}

void OpenListedFile(int dirFd, ListedEntry& entry, WithFirstBytes withFirstBytes) {
    int fd = -1;
    const int error = OpenAt(dirFd, entry.name, entry.status, fd);
    // Opening without following links fails on a link put there since the listing.
    TakeListedFile(error == ELOOP ? FILE_CHANGED_ERROR : error, fd, entry, withFirstBytes);
}

void SetUpPlatform() {
    FillClosedStandardStreams();
    // Groups of files are read side by side, several groups at once: allow as many open files
    // as the system lets this user have, rather than the often small default.
    RaiseOpenFileLimit();
    GrowDescriptorTable();
    TuneSystemLibrary();
    CatchEndingSignals();
    wxConvFileName = &fileNameConv;
    SendLogToStandardError(fileNameConv);
}

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) arguments.push_back(argv[i] == nullptr ? "" : argv[i]);
    return arguments;
}

bool IsRootPath(const std::string& path) { return path == "/"; }

bool StandardStreamClosed(int fd) { return fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

int OpenNullDevice(bool forWriting) { return open("/dev/null", forWriting ? O_WRONLY : O_RDONLY); }

int MoveDescriptor(int from, int to) {
    const int error = dup2(from, to) < 0 ? errno : 0;
    close(from);
    return error;
}

wxString ErrorText(int error) { return wxString(std::strerror(error), fileNameConv); }

wxString PathForLog(const std::string& path) { return wxString(path.c_str(), fileNameConv); }

std::string PathFromWx(const wxString& path) {
    const wxScopedCharBuffer bytes = path.mb_str(fileNameConv);
    return std::string(bytes.data(), bytes.length());
}

namespace {

// Between the listing that found a directory and the one that lists it, another program may
// have put a link or another directory under its name, or under the name of one of the
// directories above it: the path alone may then lead out of the trees. Only the directory the
// listing saw is opened, and its open descriptor is what everything after works through.
[[nodiscard]] int OpenDirectoryToList(const std::string& dir, const FileStatus* expected, int& fd, FileStatus& status,
                        ListingProblems& problems) {
    const int opened = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC | (expected ? O_NOFOLLOW : 0));
    if (opened < 0) {
        // A link in its place (ELOOP), or something that is not a directory.
        if (expected != nullptr && (errno == ELOOP || errno == ENOTDIR)) return FILE_CHANGED_ERROR;
        return errno;
    }
    problems.statusError = StatOpenFile(opened, status);
    int error = expected == nullptr ? 0 : problems.statusError;
    if (error == 0 && expected != nullptr && (status.device != expected->device || status.inode != expected->inode)) {
        error = FILE_CHANGED_ERROR;
    }
    if (error != 0) {
        close(opened);
        return error;
    }
    fd = opened;
    return 0;
}

// Anyone may make a file of any name in a directory that all can write to: a hidden name of the
// removal's is one of this user's own only if this user owns it. A renamed duplicate keeps its
// owner, so a removal of another user's file, left behind, is not named either.
bool OwnRegularFile(int dirFd, const char* name) {
    struct stat st;
    return fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid();
}

}  // namespace

int ListDirectory(const std::string& dir, const FileStatus* expected, std::vector<ListedEntry>& entries,
                  FileStatus& dirStatus, ListingProblems& problems, WithFirstBytes withFirstBytes,
                  SizesSeen* waitForSeenSizes) {
    int dirFd = -1;
    const int error = OpenDirectoryToList(dir, expected, dirFd, dirStatus, problems);
    if (error != 0) return error;
    DIR* listing = fdopendir(dirFd);
    if (listing == nullptr) {
        const int listingError = errno;
        close(dirFd);
        return listingError;
    }
    PendingFiles pending;
    for (;;) {
        errno = 0;
        const dirent* found = readdir(listing);
        if (found == nullptr) {
            problems.readError = errno;
            break;
        }
        if (IsHiddenName(found->d_name)) {  // also "." and ".."
            if (IsLeftoverName(found->d_name) && OwnRegularFile(dirFd, found->d_name)) {
                problems.leftovers.push_back(found->d_name);
            }
            continue;
        }
        ListedEntry entry;
        entry.name = found->d_name;
        ClassifyEntry(dirFd, found->d_type, entry);
        entries.push_back(std::move(entry));
        if (entries.back().kind != EntryKind::RegularFile) continue;
        pending.indices[pending.count++] = entries.size() - 1;
        if (pending.count == LISTED_FILES_TOGETHER) {
            OpenPendingFiles(dirFd, entries, pending, withFirstBytes, waitForSeenSizes);
        }
    }
    OpenPendingFiles(dirFd, entries, pending, withFirstBytes, waitForSeenSizes);
    closedir(listing);
    return 0;
}

int StatLinkTarget(const std::string& path, FileStatus& status) {
    struct stat st;
    if (fstatat(AT_FDCWD, path.c_str(), &st, 0) != 0) return errno;
    status = FromStat(st);
    return 0;
}

int CheckOpenedFile(int opened, FileStatus& status, int& fd) {
    if (opened < 0) return errno;
    return KeepIfRegularFile(opened, status, fd);
}


// Once the walk is over, a path can lead anywhere: another program may have swapped a
// directory on it for a link to /dev, and opening a device there (a watchdog, a tape drive)
// acts on the device. So the path is first only located, without opening what it leads to,
// and only a regular file is opened, through that very handle, so that nothing can be put in
// its place meanwhile.
// Where the system cannot locate a file without opening it, the path is opened as it is,
// and what it led to is looked at once it is open.
int OpenForReading(const std::string& path, FileStatus& status, int& fd) {
    const int error = OpenLocatedRegularFile(path, status, fd);
    if (error != ENOSYS) return error;
    return CheckOpenedFile(open(path.c_str(), OPEN_FILE_FLAGS), status, fd);
}

int OpenAt(int dirFd, const std::string& name, FileStatus& status, int& fd) {
    return CheckOpenedFile(openat(dirFd, name.c_str(), OPEN_FILE_FLAGS), status, fd);
}

int ReadAt(int fd, unsigned char* buffer, size_t length, uint64_t offset, size_t& count) {
    for (;;) {
        const ssize_t n = pread(fd, buffer, length, static_cast<off_t>(offset));
        if (n >= 0) {
            count = static_cast<size_t>(n);
            return 0;
        }
        if (errno != EINTR) return errno;
    }
}

namespace {

// Set by any reading thread that finds the system cannot tell what it holds in memory, and
// never cleared: atomic.
std::atomic<bool> noCacheStat{false};

// 0 when every page of the range is in memory, EAGAIN when one is not, ENOSYS when the system
// cannot tell (and from then on noCacheStat is set).
[[nodiscard]] int InMemory(int fd, size_t length, uint64_t offset) {
    const int error = PagesInMemory(fd, length, offset);
    if (error == ENOSYS) noCacheStat = true;
    return error;
}

// Policy, the warm-cache heuristic: once this many reads in a row on one thread found
// everything in memory, the tree is taken to be warm and the look at the page cache, a system
// call of its own, is left out, until a read finds a page missing. A cold tree never gets
// there; a warm one pays for one read that starts a device read each time it turns out cold
// after all.
constexpr unsigned WARM_AFTER = 64;
thread_local unsigned inMemoryInARow = 0;  // each thread's own

}  // namespace

// A read that must not wait is not enough alone: it still starts reading the missing pages
// from the device, and waits for the device all the same while it finds out where they lie.
// Where the system cannot tell what it holds, there is no read at all, so that a cold tree is
// never read here.
int MayReadWithoutWaiting(int fd, size_t length, uint64_t offset) {
    if (noCacheStat.load(std::memory_order_relaxed)) return ENOSYS;
    if (inMemoryInARow >= WARM_AFTER) return 0;
    const int inMemory = InMemory(fd, length, offset);
    if (inMemory != 0) inMemoryInARow = 0;
    return inMemory;
}

// After a read that must not wait: whether it found `whole` the bytes asked for.
void NoteReadWithoutWaiting(bool whole) { inMemoryInARow = whole ? std::min(inMemoryInARow + 1, WARM_AFTER) : 0; }

int ReadIfInMemory(int fd, unsigned char* buffer, size_t length, uint64_t offset, size_t& count) {
    const int may = MayReadWithoutWaiting(fd, length, offset);
    if (may != 0) return may;
    const int error = ReadWithoutWaiting(fd, buffer, length, offset, count);
    NoteReadWithoutWaiting(error == 0 && count == length);
    return error;
}

int HeldInMemory(int fd, uint64_t offset, uint64_t length, bool& inMemory) {
    if (noCacheStat.load(std::memory_order_relaxed)) return ENOSYS;
    const int error = InMemory(fd, static_cast<size_t>(length), offset);
    if (error == ENOSYS) return ENOSYS;
    inMemory = error == 0;
    return 0;
}

void AdviseSequential(int fd) { posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL); }

int StatOpenFile(int fd, FileStatus& status) {
    struct stat st;
    if (fstat(fd, &st) != 0) return errno;
    status = FromStat(st);
    return 0;
}

void CloseFile(int fd) { close(fd); }

int OpenDirectory(const std::string& path, int& fd, FileStatus& status) {
    const int opened = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (opened < 0) return errno;
    return KeepWithStatus(opened, status, fd);
}

int StatAt(int dirFd, const std::string& name, FileStatus& status) {
    struct stat st;
    if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    status = FromStat(st);
    return 0;
}

int RenameAtWithoutReplacing(int dirFd, const std::string& from, const std::string& to) {
    const int error = RenameWithoutReplacingAt(dirFd, from, to);
    if (error != ENOSYS) return error;
    // A link cannot replace anything, and then the old name goes.
    if (linkat(dirFd, from.c_str(), dirFd, to.c_str(), 0) != 0) {
        if (errno != EPERM && errno != ENOTSUP) return errno;
        // Nor with links: check, then rename.
        struct stat st;
        if (fstatat(dirFd, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
        return renameat(dirFd, from.c_str(), dirFd, to.c_str()) == 0 ? 0 : errno;
    }
    if (unlinkat(dirFd, from.c_str(), 0) != 0) {
        const int error = errno;
        unlinkat(dirFd, to.c_str(), 0);
        return error;
    }
    return 0;
}

bool IsOutOfRoom(int error) { return error == ENOSPC || error == EDQUOT; }

namespace {

bool SameStatus(const FileStatus& a, const FileStatus& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size && a.modifiedNs == b.modifiedNs &&
           a.changedNs == b.changedNs;
}

}  // namespace

int OpenForRemoval(int dirFd, const std::string& name, RemovalHold& hold) {
    const int fd = openat(dirFd, name.c_str(), OPEN_FILE_FLAGS);
    // A write lease of another program (a file server's) turns a non-blocking open away.
    if (fd < 0) return errno == EWOULDBLOCK ? FILE_IN_USE_ERROR : errno;
    // Where writers cannot be kept out, the status, checked again just before the unlink, is
    // all there is.
    const int kept = KeepWritersOut(fd);
    if (kept == 0) {
        hold.writersKeptOut = true;
    } else if (kept == EAGAIN) {
        close(fd);
        return FILE_IN_USE_ERROR;
    }
    // Taken once writers are kept out, so that whatever was written before shows; the one
    // status also tells that a regular file was opened (anything else takes no lease).
    return KeepIfRegularFile(fd, hold.status, hold.fd);
}

// Writers of the file that stays are kept out just as those of the duplicate.
int OpenToKeep(int dirFd, const std::string& name, RemovalHold& hold) { return OpenForRemoval(dirFd, name, hold); }

int CheckHeld(const RemovalHold& hold) {
    if (hold.writersKeptOut) {
        const int kept = WritersStillKeptOut(hold.fd);
        if (kept != 0) return kept;
    }
    // A lease on a file system that shows another's files keeps out only the writers that
    // come through it: the status tells of the others, as far as it can.
    FileStatus now;
    const int error = StatOpenFile(hold.fd, now);
    if (error != 0) return error;
    return SameStatus(now, hold.status) ? 0 : FILE_CHANGED_ERROR;
}

int RemoveHeld(int dirFd, const std::string& name, RemovalHold& hold, bool& freed, bool& writerRaced) {
    const int error = CheckHeld(hold);
    if (error != 0) return error;
    if (unlinkat(dirFd, name.c_str(), 0) != 0) return errno;
    // A writer whose open began between the look above and the unlink is past the name, and
    // waits only for the lease; that open cannot be undone, but it can be told. Without a
    // lease nothing waits: a write made just then shows in the size or the modification time
    // (the unlink itself moves the status-change time), which another user cannot set back.
    FileStatus now;
    const bool seen = StatOpenFile(hold.fd, now) == 0;
    writerRaced = hold.writersKeptOut ? WritersStillKeptOut(hold.fd) != 0
                                      : seen && (now.size != hold.status.size || now.modifiedNs != hold.status.modifiedNs);
    freed = seen && now.links == 0;
    return 0;
}

void CloseRemovalHold(RemovalHold& hold) {
    if (hold.fd < 0) return;
    // A lease goes with the last descriptor of the open file, which this is.
    close(hold.fd);
    hold.fd = -1;
}

int64_t WallClockNs() {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return Nanoseconds(now);
}

void EndBySignal(int number) {
    DeferStopSignals(false);
    ::signal(number, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, number);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(number);
    _exit(128 + number);
}

bool StandardInputIsTerminal() { return isatty(STDIN_FILENO) == 1; }

bool StandardOutputIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

bool StandardErrorIsTerminal() { return isatty(STDERR_FILENO) == 1; }

bool TerminalTakesWholeLines() {
    struct termios mode;
    return tcgetattr(STDIN_FILENO, &mode) == 0 && (mode.c_lflag & ICANON) != 0;
}

int ReadStandardInput(char* buffer, size_t length, size_t& count) {
    for (;;) {
        const ssize_t n = read(STDIN_FILENO, buffer, length);
        if (n >= 0) {
            count = static_cast<size_t>(n);
            return 0;
        }
        if (errno != EINTR) return errno;
    }
}

int WaitForStandardInput(int milliseconds, bool& ready) {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    for (;;) {
        const int n = poll(&input, 1, milliseconds);
        if (n >= 0) {
            ready = n > 0;
            return 0;
        }
        if (errno != EINTR) return errno;
    }
}

int DiscardTypedInput(bool& discarded) {
    // A terminal that takes whole lines counts only those it has finished.
    int waiting = 0;
    discarded = ioctl(STDIN_FILENO, FIONREAD, &waiting) == 0 && waiting > 0;
    return tcflush(STDIN_FILENO, TCIFLUSH) == 0 ? 0 : errno;
}

int LookAtOutputPipe(OutputPipe& pipe) {
    struct stat st;
    if (fstat(STDOUT_FILENO, &st) != 0) return errno;
    pipe.isPipe = S_ISFIFO(st.st_mode);
    if (!pipe.isPipe) return 0;
    // The writing end of a pipe nobody reads polls as an error, and asking it how much waits
    // in the pipe counts what its reader has not taken.
    pollfd output{STDOUT_FILENO, POLLOUT, 0};
    if (poll(&output, 1, 0) < 0) return errno;
    pipe.readerGone = (output.revents & POLLERR) != 0;
    int unread = 0;
    if (ioctl(STDOUT_FILENO, FIONREAD, &unread) != 0) return errno;
    pipe.unread = static_cast<uint64_t>(std::max(unread, 0));
    return 0;
}

void FailWritesToAbandonedPipes() { ::signal(SIGPIPE, SIG_IGN); }

int WaitForOutputPipeReaderToLeave(int milliseconds, bool& gone) {
    gone = false;
    // Asked for no event, poll still tells of an error, which is what the writing end of a
    // pipe nobody reads has.
    pollfd output{STDOUT_FILENO, 0, 0};
    const int n = poll(&output, 1, milliseconds);
    if (n < 0) return errno == EINTR ? 0 : errno;
    if ((output.revents & POLLNVAL) != 0) return EBADF;
    gone = (output.revents & POLLERR) != 0;
    return 0;
}

void CutStandardOutputBack(uint64_t length) {
    struct stat st;
    if (length == 0 || fstat(STDOUT_FILENO, &st) != 0 || !S_ISREG(st.st_mode)) return;
    const off_t end = lseek(STDOUT_FILENO, 0, SEEK_CUR);
    if (end < 0 || end != st.st_size || static_cast<uint64_t>(end) < length) return;
    const off_t cut = end - static_cast<off_t>(length);
    if (ftruncate(STDOUT_FILENO, cut) == 0) lseek(STDOUT_FILENO, cut, SEEK_SET);
}

unsigned TerminalWidth() {
    struct winsize size;
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

size_t DescriptorsAvailable() {
    constexpr size_t MOST = size_t{1} << 22;
    struct rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) != 0) return 0;
    const size_t limit = files.rlim_cur == RLIM_INFINITY ? MOST : static_cast<size_t>(files.rlim_cur);
    int open = OpenDescriptorCount();
    if (open < 0) {
        // Where the system cannot count them at one look, ask each number below the limit (the
        // limit is small when it matters).
        open = 0;
        for (size_t fd = 0; fd < limit && fd < 65536; ++fd) {
            if (fcntl(static_cast<int>(fd), F_GETFD) != -1) ++open;
        }
    }
    const size_t used = static_cast<size_t>(open);
    return limit > used ? std::min(limit - used, MOST) : 0;
}

uint64_t AddressSpaceLeft() {
    struct rlimit space;
    if (getrlimit(RLIMIT_AS, &space) != 0 || space.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
    // The first number of statm is the pages mapped, which is what the limit counts.
    unsigned long long pages = 0;
    FILE* statm = std::fopen("/proc/self/statm", "re");
    if (statm != nullptr) {
        if (std::fscanf(statm, "%llu", &pages) != 1) pages = 0;
        std::fclose(statm);
    }
    const uint64_t used = static_cast<uint64_t>(pages) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    return used < space.rlim_cur ? space.rlim_cur - used : 0;
}

namespace {

struct ThreadStart {
    void (*run)(void*);
    void* argument;
};

void* RunThreadStart(void* start) {
    const ThreadStart begin = *static_cast<ThreadStart*>(start);
    delete static_cast<ThreadStart*>(start);
    begin.run(begin.argument);
    return nullptr;
}

}  // namespace

int StartThread(size_t stackBytes, void (*run)(void*), void* argument, ThreadHandle& thread) {
    static_assert(sizeof(pthread_t) <= sizeof(thread.id), "a pthread_t fits a ThreadHandle");
    ThreadStart* start = new (std::nothrow) ThreadStart{run, argument};
    if (start == nullptr) return ENOMEM;
    pthread_attr_t attributes;
    int error = pthread_attr_init(&attributes);
    if (error == 0) {
        error = pthread_attr_setstacksize(&attributes, std::max<size_t>(stackBytes, PTHREAD_STACK_MIN));
        pthread_t id{};
        if (error == 0) error = pthread_create(&id, &attributes, RunThreadStart, start);
        if (error == 0) thread.id = static_cast<uintptr_t>(id);
        pthread_attr_destroy(&attributes);
    }
    if (error != 0) delete start;
    return error;
}

void JoinThread(ThreadHandle& thread) {
    pthread_join(static_cast<pthread_t>(thread.id), nullptr);
    thread.id = 0;
}
