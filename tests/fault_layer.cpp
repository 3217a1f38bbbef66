// The fault layer of sorvane_faulty, the test-only build of the program. The linker wraps the
// system calls that the program's own objects make (-Wl,--wrap=...; wxWidgets' and the C
// library's inner calls stay as they are), so the code that runs is the shipping code and only
// the door to the system differs. Every wrapped call is named by its kind, the path it acts on
// and which such call on that path it is (tests/fault_protocol.h); a call that the plan names
// fails with an error it can really return, or the tree is changed just before it as another
// program could change it, or a stop signal arrives, or the next allocation made on its thread
// fails as one does when memory runs out ("nomemory"). Asked to count, the layer writes every
// call to the log with the faults that fit it, which is how the driver learns what to try.
//
// Threads are refused (pthread_create fails with EAGAIN, which the program answers by doing the
// work on the calling thread) unless the plan lets them be made; the names of the calls do not
// depend on it.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/vfs.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "tests/fault_protocol.h"

namespace fs = std::filesystem;

extern "C" {
int __real_open64(const char* path, int flags, ...);
int __real_openat64(int dirFd, const char* path, int flags, ...);
DIR* __real_opendir(const char* path);
DIR* __real_fdopendir(int fd);
struct dirent64* __real_readdir64(DIR* dir);
int __real_closedir(DIR* dir);
int __real_close(int fd);
int __real_fstat64(int fd, struct stat64* st);
int __real_fstatat64(int dirFd, const char* path, struct stat64* st, int flags);
int __real_lstat64(const char* path, struct stat64* st);
int __real_statx(int dirFd, const char* path, int flags, unsigned mask, struct statx* st);
ssize_t __real_pread64(int fd, void* buffer, size_t length, off64_t offset);
ssize_t __real_preadv64v2(int fd, const struct iovec* iov, int count, off64_t offset, int flags);
ssize_t __real_read(int fd, void* buffer, size_t length);
int __real_posix_fadvise64(int fd, off64_t offset, off64_t length, int advice);
int __real_renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags);
int __real_renameat(int fromDir, const char* from, int toDir, const char* to);
int __real_linkat(int fromDir, const char* from, int toDir, const char* to, int flags);
int __real_unlinkat(int dirFd, const char* path, int flags);
int __real_fstatfs64(int fd, struct statfs64* fs);
int __real_fcntl64(int fd, int command, ...);
int __real_ioctl(int fd, unsigned long request, ...);
int __real_tcgetattr(int fd, struct termios* mode);
long __real_syscall(long number, ...);
int __real_clock_gettime(clockid_t clock, struct timespec* time);
}

namespace {

using namespace fault_protocol;

// Set once main has returned (see RefuseNextAllocation).
std::atomic<bool> exiting{false};

// What the environment of this run asks for.
struct Plan {
    std::vector<Fault> faults;        // each met at most once
    bool count = false;               // every call logged with the faults that fit it
    std::string log;                  // where calls and faults are written
    std::string tree;                 // every starting directory lies under it
    std::vector<std::string> starts;  // the starting directories, one a line
    std::string outside;              // a directory outside the trees, for the changes' copies
    bool threads = false;             // let threads be made
    int64_t clockAheadNs = 0;         // added to every reading of the wall clock
    bool plainRenames = false;        // renameat2 knows no flags and linkat is refused
};

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? "" : value;
}

Plan ReadPlan() {
    Plan plan;
    std::istringstream faults(Env(PLAN_VARIABLE));
    for (std::string line; std::getline(faults, line);) {
        Fault fault;
        if (ParseFault(line, fault)) plan.faults.push_back(fault);
    }
    plan.count = Env(COUNT_VARIABLE) == "1";
    plan.log = Env(LOG_VARIABLE);
    plan.tree = Env(TREE_VARIABLE);
    plan.outside = Env(OUTSIDE_VARIABLE);
    plan.threads = Env(THREADS_VARIABLE) == "1";
    plan.clockAheadNs = std::strtoll(Env(CLOCK_AHEAD_VARIABLE).c_str(), nullptr, 10);
    plan.plainRenames = Env(PLAIN_RENAMES_VARIABLE) == "1";
    // Read at the first call, once main runs: this runs before the destructors of what was
    // made before it.
    std::atexit([] { exiting = true; });
    std::istringstream starts(Env(STARTS_VARIABLE));
    for (std::string line; std::getline(starts, line);) {
        if (!line.empty()) plan.starts.push_back(line);
    }
    return plan;
}

const Plan& ThePlan() {
    static const Plan plan = ReadPlan();
    return plan;
}

// Appends one line to the log; the log's own calls go straight to the system.
void Log(const std::string& line) {
    const std::string& path = ThePlan().log;
    if (path.empty()) return;
    const int fd = __real_open64(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return;
    const std::string text = line + "\n";
    [[maybe_unused]] ssize_t ignored = write(fd, text.data(), text.size());
    __real_close(fd);
}

// What a call is about: a path, an entry of an open directory, or an open descriptor.
struct Subject {
    const char* path = nullptr;
    int dirFd = AT_FDCWD;
    int fd = -1;
};

std::string PathOfDescriptor(int fd) {
    if (fd == STDIN_FILENO) return "<standard input>";
    char target[4096];
    // The calling thread's own table, which may be one of its own (UseOwnDescriptorTable).
    const ssize_t n = readlink(("/proc/thread-self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    if (n < 0) return "<fd " + std::to_string(fd) + ">";
    // Names that differ from run to run (this process, a pipe) are logged the same way in each.
    std::string path(target, static_cast<size_t>(n));
    const std::string own = "/proc/" + std::to_string(getpid()) + "/";
    if (path.rfind(own, 0) == 0) path.replace(0, own.size(), "/proc/self/");
    const std::string tasks = "/proc/self/task/";
    if (path.rfind(tasks, 0) == 0) {
        const size_t end = path.find('/', tasks.size());
        path.replace(0, end == std::string::npos ? path.size() : end, "/proc/thread-self");
    }
    if (path.rfind("pipe:", 0) == 0) path = "<pipe on " + std::to_string(fd) + ">";
    return path;
}

// The descriptor that `path` reaches through the calling thread's own table of descriptors
// (/proc/thread-self/fd/N, or N in the handle on that table, which reads as
// /proc/self/task/T/fd), or -1.
int HandleReached(const std::string& path) {
    const std::string threadSelf = "/proc/thread-self/fd/";
    if (path.rfind(threadSelf, 0) == 0) return std::atoi(path.c_str() + threadSelf.size());
    const std::string task = "/proc/self/task/" + std::to_string(gettid()) + "/fd/";
    if (path.rfind(task, 0) == 0) return std::atoi(path.c_str() + task.size());
    return -1;
}

std::string Resolve(const Subject& subject) {
    if (subject.path == nullptr) return PathOfDescriptor(subject.fd);
    std::string path;
    if (subject.path[0] == '/') path = subject.path;
    else if (subject.dirFd != AT_FDCWD) path = PathOfDescriptor(subject.dirFd) + "/" + subject.path;
    // A file opened again through the handle that located it is that file.
    const int handle = HandleReached(path);
    if (handle >= 0) return PathOfDescriptor(handle);
    if (!path.empty()) return path;
    char cwd[4096];
    return getcwd(cwd, sizeof cwd) == nullptr ? subject.path : std::string(cwd) + "/" + subject.path;
}

bool Within(const std::string& path, const std::string& dir) {
    return !dir.empty() && path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

// The layer's own look at the tree goes straight to the system, uncounted.
bool LStat(const std::string& path, struct stat64& st) { return __real_lstat64(path.c_str(), &st) == 0; }

bool IsRegular(const std::string& path) {
    struct stat64 st;
    return LStat(path, st) && S_ISREG(st.st_mode);
}

bool IsRealDirectory(const std::string& path) {
    struct stat64 st;
    return LStat(path, st) && S_ISDIR(st.st_mode);
}

bool ReadWhole(const std::string& path, std::string& content) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    content = bytes.str();
    return !in.bad();
}

// Every regular file under the trees and the outside directory, hidden names too.
std::vector<std::string> AllFiles() {
    std::vector<std::string> files;
    for (const std::string& top : {ThePlan().tree, ThePlan().outside}) {
        std::error_code ec;
        for (fs::recursive_directory_iterator it(top, fs::directory_options::skip_permission_denied, ec), end;
             !ec && it != end; it.increment(ec)) {
            if (it->is_regular_file(ec) && !it->is_symlink(ec)) files.push_back(it->path().string());
        }
    }
    return files;
}

// Another file, not another name of `path`, that holds the same bytes.
std::string Partner(const std::string& path) {
    std::string content, other;
    struct stat64 mine, theirs;
    if (!LStat(path, mine) || !ReadWhole(path, content)) return "";
    for (const std::string& file : AllFiles()) {
        if (!Within(file, ThePlan().tree) || !LStat(file, theirs) || theirs.st_ino == mine.st_ino) continue;
        if (ReadWhole(file, other) && other == content) return file;
    }
    return "";
}

// The name a plan and the log give `path`: the removal's hidden names end in random digits, so
// that another user cannot foresee them, and are named alike in every run.
std::string PlannedName(const std::string& path) {
    const std::string prefix = "/.sorvane-removal-";
    const size_t at = path.rfind(prefix);
    if (at == std::string::npos || path.find('/', at + 1) != std::string::npos) return path;
    return path.substr(0, at + prefix.size()) + "*";
}

std::string Line(std::initializer_list<std::string> fields) {
    std::string line;
    for (const std::string& field : fields) line += (line.empty() ? "" : "\t") + field;
    return line;
}

// After a change took away `content`: if no file of the trees holds it any more (nor a
// directory a swap moved out of them), the change, not the program, lost it, and the driver
// must not count it.
void NoteIfLost(const std::string& content) {
    std::string other;
    for (const std::string& file : AllFiles()) {
        const bool counts = Within(file, ThePlan().tree) || file.rfind(ThePlan().outside + "/moved-", 0) == 0;
        if (counts && ReadWhole(file, other) && other == content) return;
    }
    Log(Line({LOST_WORD, Hex(content)}));
}

// The directory that a swap would replace: the subject's own, or the subject itself, if it is
// a real directory inside the trees that no starting directory is or lies under.
std::string SwapTarget(const std::string& path) {
    const std::string dir = IsRealDirectory(path) ? path : fs::path(path).parent_path().string();
    if (!Within(dir, ThePlan().tree) || !IsRealDirectory(dir)) return "";
    for (const std::string& start : ThePlan().starts) {
        if (dir == start || Within(start, dir)) return "";
    }
    return dir;
}

// Another program acts on the file that the path leads to: once a swap made a directory of the
// trees a link, a path through it leads outside them, where no change is made.
bool ReachedWithoutLinks(const std::string& path) {
    for (fs::path dir = fs::path(path).parent_path(); Within(dir.string(), ThePlan().tree); dir = dir.parent_path()) {
        if (!IsRealDirectory(dir.string())) return false;
    }
    return true;
}

bool FileChangeFits(const std::string& path) {
    return Within(path, ThePlan().tree) && ReachedWithoutLinks(path) && IsRegular(path);
}

bool Writable(const std::string& path) { return access(path.c_str(), R_OK | W_OK) == 0; }

// A writer that holds a shared writable mapping is seen only by the lease it keeps from being
// granted: its stores need not move the file's times. Where the run cannot take a lease (a file
// of another user, without CAP_LEASE), no program could see such a writer, so it is not tried.
bool LeaseCanBeTaken(const struct stat64& st) { return geteuid() == 0 || st.st_uid == geteuid(); }

// The changes another program could make at this moment that fit the subject.
std::vector<std::string> ChangesThatFit(const std::string& path) {
    std::vector<std::string> kinds;
    if (!SwapTarget(path).empty()) kinds.push_back("swap");
    if (FileChangeFits(path) && Writable(path)) {
        struct stat64 st;
        if (LStat(path, st) && st.st_size > 0) {
            kinds.push_back("rewrite");
            // An editor saves to the name it opened, never to a hidden one the removal gave.
            if (fs::path(path).filename().string()[0] != '.') kinds.push_back("save");
            kinds.push_back("blocked-write");
            if (LeaseCanBeTaken(st)) kinds.push_back("mmap");
        }
        if (!Partner(path).empty()) {
            kinds.push_back("link-over");
            kinds.push_back("link-under");
        }
        kinds.push_back("remove");
        kinds.push_back("rename");
    }
    return kinds;
}

void Touched(const std::string& path) { Log(Line({TOUCHED_WORD, path})); }

// New bytes written in place reach every name of the file.
void TouchOtherNames(const std::string& path) {
    struct stat64 written, other;
    if (!LStat(path, written)) return;
    for (const std::string& file : AllFiles()) {
        if (file != path && LStat(file, other) && other.st_ino == written.st_ino && other.st_dev == written.st_dev) {
            Touched(file);
        }
    }
}

void Wrote(const std::string& path, const std::string& content) {
    Log(Line({WROTE_WORD, path, Hex(content)}));
    TouchOtherNames(path);
}

// A directory of the tree becomes a link to a copy of it outside; the original goes outside too.
void Swap(const std::string& path, const std::string& tag) {
    const std::string dir = SwapTarget(path);
    const std::string copy = ThePlan().outside + "/copy-" + tag;
    const std::string moved = ThePlan().outside + "/moved-" + tag;
    std::error_code ec;
    fs::create_directory(copy, ec);
    for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        const fs::path to = copy / fs::relative(it->path(), dir, ec);
        std::error_code each;
        if (it->is_symlink(each)) fs::copy_symlink(it->path(), to, each);
        else if (it->is_directory(each)) fs::create_directory(to, each);
        else fs::copy_file(it->path(), to, each);
    }
    if (rename(dir.c_str(), moved.c_str()) != 0 || symlink(copy.c_str(), dir.c_str()) != 0) return;
    Log(Line({SWAPPED_WORD, dir, copy, moved}));
    // What the copy holds now, so that the driver can tell that the program left it alone.
    std::string content;
    for (fs::recursive_directory_iterator it(copy, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file() && !it->is_symlink() && ReadWhole(it->path().string(), content)) {
            Log(Line({COPIED_WORD, it->path().string(), Hex(content)}));
        }
    }
}

// The bytes a writer of `kind` puts in place of `content`: each kind its own, so that the
// driver can tell whose bytes were lost.
std::string Changed(const std::string& content, const std::string& kind) {
    const char mask = kind == "rewrite" ? 0x55 : kind == "save" ? 0x3c : kind == "mmap" ? 0x0f : 0x66;
    std::string changed = content;
    for (char& c : changed) c = static_cast<char>(c ^ mask);
    return changed;
}

// A write that found the file held against writers (the removal's read lease, taken by this
// very process): another program would wait until the lease is let go, and so it is tried
// again at every call from then on. Calls come from every thread of the program, so it is
// taken under the lock by the one call that tries it next: two threads writing at once would
// turn the bytes back.
std::mutex pendingWriteLock;
std::string pendingWriteKind, pendingWritePath;

void SetPendingWrite(const std::string& kind, const std::string& path) {
    const std::lock_guard<std::mutex> hold(pendingWriteLock);
    pendingWriteKind = kind;
    pendingWritePath = path;
}

bool TakePendingWrite(std::string& kind, std::string& path) {
    const std::lock_guard<std::mutex> hold(pendingWriteLock);
    if (pendingWritePath.empty()) return false;
    kind.swap(pendingWriteKind);
    path.swap(pendingWritePath);
    pendingWriteKind.clear();
    pendingWritePath.clear();
    return true;
}

// The open does not wait for a lease, which this process itself may hold, but it starts to
// break it, as a waiting writer's open does. -1 when the write must wait or cannot be made.
int OpenToWrite(const std::string& kind, const std::string& path, int flags) {
    const int fd = __real_open64(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == EWOULDBLOCK) SetPendingWrite(kind, path);
    return fd;
}

// New bytes of the same length, and the old times put back: only the status-change time tells.
void Rewrite(const std::string& path) {
    std::string content;
    struct stat64 st;
    if (!LStat(path, st) || !ReadWhole(path, content)) return;
    const std::string changed = Changed(content, "rewrite");
    const int fd = OpenToWrite("rewrite", path, O_WRONLY);
    if (fd < 0) return;
    [[maybe_unused]] ssize_t ignored = pwrite(fd, changed.data(), changed.size(), 0);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    futimens(fd, times);
    __real_close(fd);
    Touched(path);
    Wrote(path, changed);
    NoteIfLost(content);
}

// New bytes stored through a shared writable mapping, which stays until the process ends: a
// writer that holds the file open for writing all the while. Once its page is dirty, a store
// moves no time at all.
void StoreThroughMapping(const std::string& path) {
    std::string content;
    if (!ReadWhole(path, content) || content.empty()) return;
    const std::string changed = Changed(content, "mmap");
    const int fd = OpenToWrite("mmap", path, O_RDWR);
    if (fd < 0) return;
    void* map = mmap(nullptr, content.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    __real_close(fd);
    if (map == MAP_FAILED) return;
    std::memcpy(map, changed.data(), changed.size());
    Touched(path);
    Wrote(path, changed);
    NoteIfLost(content);
}

// An editor's save: the new bytes go to a file of their own, which then takes the name.
void Save(const std::string& path) {
    std::string content;
    if (!ReadWhole(path, content)) return;
    const std::string changed = Changed(content, "save");
    const std::string temporary = path + "-saving";
    const int fd = __real_open64(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return;
    [[maybe_unused]] ssize_t ignored = write(fd, changed.data(), changed.size());
    __real_close(fd);
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        unlink(temporary.c_str());
        return;
    }
    Touched(path);
    Wrote(path, changed);
    NoteIfLost(content);
}

// Returns once the writer `pid` waits in its open for writing, or has ended. Until its open
// begins, the file is open for writing nowhere, and a lease taken meanwhile would be granted
// anew: the writer would then seem to the run to come later than it was started. Waiting
// there, it holds the file open for writing, and every lease is being broken, as with
// another program's writer that began at the planned call.
void WaitUntilWaitingInItsOpen(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    for (int waited = 0; waited < 2000; ++waited) {
        std::string stat, call;
        if (!ReadWhole(proc + "/stat", stat)) return;
        const size_t state = stat.rfind(')');
        if (state == std::string::npos || state + 2 >= stat.size() || stat[state + 2] == 'Z') return;
        const bool asleep = stat[state + 2] == 'S' || stat[state + 2] == 'D';
        if (asleep && ReadWhole(proc + "/syscall", call) && call.rfind(std::to_string(SYS_openat) + " ", 0) == 0) return;
        struct timespec pause{0, 1000000};
        nanosleep(&pause, nullptr);
    }
}

// A writer of another process, whose open for writing waits for any lease on the file (the
// removal's) to be let go, and which then writes, leaving the times as the write sets them.
// Where no lease holds the file, the open does not wait, and the write is made at once, here,
// so that it comes before the call as every change does. Otherwise the open has started to
// break the lease, and a process of its own waits for it. Everything that process needs is
// made before the fork: the child of a process with threads may only make system calls.
void StartBlockedWriter(const std::string& path) {
    std::string content;
    if (!ReadWhole(path, content)) return;
    const std::string changed = Changed(content, "blocked-write");
    const int fd = __real_open64(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        [[maybe_unused]] ssize_t ignored = pwrite(fd, changed.data(), changed.size(), 0);
        __real_close(fd);
        Touched(path);
        Wrote(path, changed);
        NoteIfLost(content);
        return;
    }
    if (errno != EWOULDBLOCK) return;
    const std::string done = Line({WROTE_WORD, path, Hex(changed)}) + "\n";
    const std::string failed = Line({UNWRITTEN_WORD, path}) + "\n";
    const std::string& log = ThePlan().log;
    Log(Line({WRITER_WORD, path}));
    TouchOtherNames(path);
    const pid_t pid = fork();
    if (pid > 0) WaitUntilWaitingInItsOpen(pid);
    if (pid != 0) return;
    // Another program shares none of this one's descriptors: not the removal's hold, whose
    // lease it would then wait for itself, nor the pipes the driver reads to their end.
    close_range(0, ~0U, 0);
    const int waited = __real_open64(path.c_str(), O_WRONLY | O_CLOEXEC);
    const bool written =
        waited >= 0 && pwrite(waited, changed.data(), changed.size(), 0) == static_cast<ssize_t>(changed.size());
    if (waited >= 0) __real_close(waited);
    const int out = __real_open64(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (out >= 0) {
        const std::string& line = written ? done : failed;
        [[maybe_unused]] ssize_t ignored = write(out, line.data(), line.size());
        __real_close(out);
    }
    _exit(0);
}

void PerformPendingWrite() {
    std::string kind, path;
    if (!TakePendingWrite(kind, path)) return;
    const int saved = errno;
    if (kind == "mmap") StoreThroughMapping(path);
    else Rewrite(path);
    errno = saved;
}

// `to` becomes another name of `from`'s file.
void LinkOver(const std::string& from, const std::string& to) {
    std::string content;
    ReadWhole(to, content);
    const std::string temporary = to + "-linking";
    if (link(from.c_str(), temporary.c_str()) != 0) return;
    if (rename(temporary.c_str(), to.c_str()) != 0) unlink(temporary.c_str());
    Touched(to);
    NoteIfLost(content);
}

void Remove(const std::string& path) {
    std::string content;
    ReadWhole(path, content);
    if (unlink(path.c_str()) == 0) {
        Touched(path);
        NoteIfLost(content);
    }
}

// To a name a later run sees, also from a hidden one.
void Rename(const std::string& path) {
    const fs::path from(path);
    std::string name = from.filename().string();
    // The removal's hidden names end at random: the name one is moved to does not, so that
    // the calls on it are named alike in every run.
    if (PlannedName(path) != path) name = "sorvane-removal";
    name.erase(0, name.find_first_not_of('.'));
    const std::string to = (from.parent_path() / (name + "-moved")).string();
    if (rename(path.c_str(), to.c_str()) == 0) {
        Touched(path);
        Touched(to);
    }
}

// A change is made only where it fits; `tag` tells apart what two changes of one run make.
void Change(const std::string& kind, const std::string& path, const std::string& tag) {
    // Planned by name only, never tried at every call: the other copy of a file the removal is
    // about to remove, rewritten after the last look at it.
    if (kind == "rewrite-partner") {
        const std::string partner = Partner(path);
        if (partner.empty()) Log(Line({UNFIT_WORD, kind, path}));
        else Rewrite(partner);
        return;
    }
    const std::vector<std::string> fitting = ChangesThatFit(path);
    if (std::find(fitting.begin(), fitting.end(), kind) == fitting.end()) {
        Log(Line({UNFIT_WORD, kind, path}));
        return;
    }
    if (kind == "swap") Swap(path, tag);
    else if (kind == "rewrite") Rewrite(path);
    else if (kind == "save") Save(path);
    else if (kind == "mmap") StoreThroughMapping(path);
    else if (kind == "blocked-write") StartBlockedWriter(path);
    else if (kind == "link-over" || kind == "link-under") {
        const std::string partner = Partner(path);
        if (partner.empty()) return;
        if (kind == "link-over") LinkOver(partner, path);
        else LinkOver(path, partner);
        Touched(partner);
    } else if (kind == "remove") Remove(path);
    else if (kind == "rename") Rename(path);
}

// Whether `word` is one of the space-separated words of `words`.
bool HasWord(const std::string& words, const std::string& word) {
    std::istringstream in(words);
    for (std::string each; in >> each;) {
        if (each == word) return true;
    }
    return false;
}

// The allocation that a "nomemory" fault refuses: the next one made on the thread of the
// faulted call, wherever it is made (the program, wxWidgets, the C++ library), as the
// allocator refuses one when the address space is used up; the ones after it are granted.
// Once main has returned, the libraries' own destructors run (wxWidgets' allocate), with every
// list of the program freed: an allocation that failed there would be beyond what the program
// can answer, and none is refused.
thread_local bool refuseNextAllocation = false;
// The layer's own allocations, while it names a call, are not the program's.
thread_local bool inLayer = false;

struct InLayer {
    InLayer() { inLayer = true; }
    ~InLayer() { inLayer = false; }
};

void RefuseNextAllocation() { refuseNextAllocation = true; }

// Says in the log that the refusal came, without allocating: the log's path was made long
// before.
void LogRefusal() {
    const int fd = __real_open64(ThePlan().log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return;
    char line[64];
    const size_t length = std::strlen(REFUSED_LINE);
    std::memcpy(line, REFUSED_LINE, length);
    line[length] = '\n';
    [[maybe_unused]] ssize_t ignored = write(fd, line, length + 1);
    __real_close(fd);
}

bool Refused() {
    if (!refuseNextAllocation || exiting || inLayer) return false;
    refuseNextAllocation = false;
    LogRefusal();
    return true;
}

void* Allocate(size_t size) {
    void* block = Refused() ? nullptr : std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}

void* AllocateOrNull(size_t size) noexcept { return Refused() ? nullptr : std::malloc(size == 0 ? 1 : size); }

// What one wrapped call is told to do.
enum class Outcome { Proceed, Fail, Short };

struct Verdict {
    Outcome outcome = Outcome::Proceed;
    int error = 0;
};

// How many calls of each kind each path has met so far, and which planned faults were met.
std::mutex ordinalsLock;
std::map<std::string, unsigned long> ordinals;
std::vector<bool> faultsMet;

// The ordinal of this call among the calls of its kind on `path`, and the planned fault it
// meets, or -1.
long CountCall(const char* call, const std::string& path, unsigned long& ordinal) {
    const Plan& plan = ThePlan();
    const std::lock_guard<std::mutex> hold(ordinalsLock);
    ordinal = ++ordinals[std::string(call) + "\t" + path];
    faultsMet.resize(plan.faults.size(), false);
    for (size_t i = 0; i < plan.faults.size(); ++i) {
        const Fault& fault = plan.faults[i];
        if (!faultsMet[i] && fault.ordinal == ordinal && fault.call == call && fault.path == path) {
            faultsMet[i] = true;
            return static_cast<long>(i);
        }
    }
    return -1;
}

bool NamedByPlan(const char* call) {
    for (const Fault& fault : ThePlan().faults) {
        if (fault.call == call) return true;
    }
    return false;
}

std::atomic<unsigned long> callCount{0};

// Names the call, logs it when counting, and does what the plan says for it. `errors` are
// those the call can return, space-separated; `canBeShort` for reads.
Verdict Intercept(const char* call, const Subject& subject, const char* errors, bool canBeShort = false) {
    const Plan& plan = ThePlan();
    if (plan.log.empty()) return {};
    const InLayer layer;
    PerformPendingWrite();
    if (!plan.count && !NamedByPlan(call)) return {};
    const int saved = errno;
    const std::string path = Resolve(subject);
    const std::string named = PlannedName(path);
    unsigned long ordinal = 0;
    const long planned = CountCall(call, named, ordinal);
    if (plan.count) {
        std::string kinds = errors;
        if (canBeShort) kinds += std::string(" ") + SHORT_KIND;
        for (const std::string& change : ChangesThatFit(path)) kinds += " " + change;
        // One stop signal a call, in turn: each phase still meets all three.
        kinds += std::string(" ") + SIGNALS[++callCount % 3].name;
        kinds += std::string(" ") + NOMEMORY_KIND;
        Log(Line({CALL_WORD, call, named, std::to_string(ordinal), kinds}));
    }
    if (planned < 0) {
        errno = saved;
        return {};
    }
    const std::string& kind = plan.faults[static_cast<size_t>(planned)].kind;
    Log(Line({FAULT_WORD, call, named, std::to_string(ordinal), kind}));
    Verdict verdict;
    if (const int error = ErrorNamed(kind); error != 0 && HasWord(errors, kind)) {
        verdict = {Outcome::Fail, error};
    } else if (kind == SHORT_KIND && canBeShort) {
        verdict.outcome = Outcome::Short;
    } else if (const int signal = SignalNamed(kind)) {
        raise(signal);
    } else if (kind == NOMEMORY_KIND) {
        RefuseNextAllocation();
    } else if (IsChange(kind)) {
        Change(kind, path, std::to_string(planned));
    } else {
        Log(Line({UNFIT_WORD, kind, path}));
    }
    errno = saved;
    return verdict;
}

// The bytes of each file of the trees the program removes, in the log's order: a writer whose
// open broke the removal's lease only after the last file of the bytes it then wrote over was
// removed took that last copy itself, and the driver tells it so from a loss the program
// should have named.
void LogUnlinked(const Subject& subject) {
    if (ThePlan().log.empty()) return;
    const InLayer layer;
    const int saved = errno;
    const std::string path = Resolve(subject);
    std::string content;
    if (Within(path, ThePlan().tree) && IsRegular(path) && ReadWhole(path, content)) {
        Log(Line({UNLINKED_WORD, Hex(content)}));
    }
    errno = saved;
}

// For calls that return -1 and set errno.
#define FAULT_POINT(call, subject, errors)                              \
    do {                                                                \
        const Verdict verdict = Intercept(call, subject, errors);       \
        if (verdict.outcome == Outcome::Fail) {                         \
            errno = verdict.error;                                      \
            return -1;                                                  \
        }                                                               \
    } while (0)

Subject OfPath(const char* path) { return {path, AT_FDCWD, -1}; }
Subject OfEntry(int dirFd, const char* path) { return {path, dirFd, -1}; }
Subject OfDescriptor(int fd) { return {nullptr, AT_FDCWD, fd}; }

constexpr const char* OPEN_ERRORS = "EACCES ENOENT EMFILE ENFILE EINTR ELOOP ENOMEM EIO";
// With O_NOFOLLOW and a name of one component, ELOOP means only that the entry is a link.
constexpr const char* OPEN_AT_ERRORS = "EACCES ENOENT EMFILE ENFILE EINTR ENOMEM EIO";
constexpr const char* STAT_ERRORS = "EIO EACCES ENOENT ENOMEM";
constexpr const char* READ_ERRORS = "EIO EINTR";
constexpr const char* RENAME_ERRORS = "EACCES EPERM EROFS ENOSPC EDQUOT EXDEV EIO ENOENT EBUSY EINVAL";
constexpr const char* LINK_ERRORS = "EPERM ENOTSUP ENOSPC EDQUOT EROFS EIO EXDEV";
constexpr const char* UNLINK_ERRORS = "EACCES EPERM EROFS EIO EBUSY ENOENT";

// The mode argument of open exists only when the flags create a file; `args` are those after
// the flags.
mode_t ModeArgument(int flags, va_list args) {
    const bool takesMode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
    return takesMode ? va_arg(args, mode_t) : 0;
}

// ---- A /proc that another program controls ----
//
// In a container or a chroot, whoever made /proc may lead /proc/thread-self/fd/N to any file,
// and change it while the program runs. With SORVANE_REOPEN_VICTIM set (a path of the trees),
// every reopen of that file through the handle that located it, after the first
// SORVANE_REOPEN_SKIP of them (0 when unset), opens SORVANE_REOPEN_STAND_IN instead: the
// calls go to the system, only to another file. Independent of the planned fault, and on
// every thread: the reopens on the comparison's range threads are the ones that count. With
// SORVANE_REOPEN_AFTER_ANSWER=1, only the reopens made once standard input gave its first
// bytes count: those of the removal, however many the scan made.

struct ReopenSwap {
    std::string victim;
    std::string standIn;
    unsigned long skip = 0;
    bool afterAnswer = false;
};

const ReopenSwap& TheReopenSwap() {
    static const ReopenSwap swap{Env("SORVANE_REOPEN_VICTIM"), Env("SORVANE_REOPEN_STAND_IN"),
                                 std::strtoul(Env("SORVANE_REOPEN_SKIP").c_str(), nullptr, 10),
                                 Env("SORVANE_REOPEN_AFTER_ANSWER") == "1"};
    return swap;
}

std::atomic<unsigned long> victimReopens{0};
std::atomic<bool> answerRead{false};

void NoteStandardInputRead(int fd, ssize_t count) {
    if (fd == STDIN_FILENO && count > 0) answerRead = true;
}

// True when the open of `subject` is a reopen to swap; `result` is then what opening the
// stand-in gave.
bool OpenedStandIn(const Subject& subject, int flags, int& result) {
    const ReopenSwap& swap = TheReopenSwap();
    if (swap.victim.empty() || subject.path == nullptr) return false;
    std::string path = subject.path;
    if (path[0] != '/' && subject.dirFd != AT_FDCWD) path = PathOfDescriptor(subject.dirFd) + "/" + path;
    const int handle = HandleReached(path);
    if (handle < 0 || PathOfDescriptor(handle) != swap.victim) return false;
    if (swap.afterAnswer && !answerRead) return false;
    if (++victimReopens <= swap.skip) return false;
    result = __real_open64(swap.standIn.c_str(), flags);
    return true;
}

// ---- One read of one file that fails, or that finds the file rewritten ----
//
// With SORVANE_READ_VICTIM set (a path of the trees), its SORVANE_READ_AT-th read (pread,
// counting from 1 over every thread) that starts at or past SORVANE_READ_FROM (0 unless set)
// fails with EIO, or, with SORVANE_READ_DOES=rewrite, comes just after another program
// rewrote its first byte in place: what was read of it before no longer holds. Reads of the
// first bytes, which the hashing pass makes only when the walk found them out of memory, need
// not shift the count. Independent of the planned fault, like the reopen's stand-in.

struct ReadFault {
    std::string victim;
    unsigned long at = 0;
    bool rewrite = false;
    uint64_t from = 0;
};

const ReadFault& TheReadFault() {
    static const ReadFault fault{Env("SORVANE_READ_VICTIM"), std::strtoul(Env("SORVANE_READ_AT").c_str(), nullptr, 10),
                                 Env("SORVANE_READ_DOES") == "rewrite",
                                 std::strtoull(Env("SORVANE_READ_FROM").c_str(), nullptr, 10)};
    return fault;
}

std::atomic<unsigned long> victimReads{0};

// The errno that the read of `fd` at `offset` is to fail with, or 0 when it goes on.
int FaultedRead(int fd, off64_t offset) {
    const ReadFault& fault = TheReadFault();
    if (fault.victim.empty() || static_cast<uint64_t>(offset) < fault.from || PathOfDescriptor(fd) != fault.victim ||
        ++victimReads != fault.at) {
        return 0;
    }
    if (!fault.rewrite) return EIO;
    const int saved = errno;
    const int out = __real_open64(fault.victim.c_str(), O_RDWR | O_CLOEXEC);
    unsigned char first = 0;
    if (out >= 0 && __real_pread64(out, &first, 1, 0) == 1) {
        first ^= 0xff;
        [[maybe_unused]] ssize_t ignored = pwrite(out, &first, 1, 0);
    }
    if (out >= 0) __real_close(out);
    errno = saved;
    return 0;
}

}  // namespace

extern "C" {

// Thread creation is refused unless the plan lets threads be made, so that calls come in one
// order. Defined, not wrapped: std::thread calls it from inside the C++ library.
int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
    if (!ThePlan().threads) return EAGAIN;
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const Create next = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    return next(thread, attr, start, arg);
}

int __wrap_open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = ModeArgument(flags, args);
    va_end(args);
    FAULT_POINT("open", OfPath(path), OPEN_ERRORS);
    if (int standIn; OpenedStandIn(OfPath(path), flags, standIn)) return standIn;
    return __real_open64(path, flags, mode);
}

int __wrap_openat64(int dirFd, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = ModeArgument(flags, args);
    va_end(args);
    FAULT_POINT("openat", OfEntry(dirFd, path), OPEN_AT_ERRORS);
    if (int standIn; OpenedStandIn(OfEntry(dirFd, path), flags, standIn)) return standIn;
    return __real_openat64(dirFd, path, flags, mode);
}

DIR* __wrap_opendir(const char* path) {
    const Verdict verdict = Intercept("opendir", OfPath(path), "EACCES ENOENT EMFILE ENFILE ENOMEM EIO");
    if (verdict.outcome == Outcome::Fail) {
        errno = verdict.error;
        return nullptr;
    }
    return __real_opendir(path);
}

DIR* __wrap_fdopendir(int fd) {
    const Verdict verdict = Intercept("fdopendir", OfDescriptor(fd), "ENOMEM");
    if (verdict.outcome == Outcome::Fail) {
        errno = verdict.error;
        return nullptr;
    }
    return __real_fdopendir(fd);
}

struct dirent64* __wrap_readdir64(DIR* dir) {
    const Verdict verdict = Intercept("readdir", OfDescriptor(dirfd(dir)), "EIO ENOENT");
    if (verdict.outcome == Outcome::Fail) {
        errno = verdict.error;
        return nullptr;
    }
    return __real_readdir64(dir);
}

// Like close, closedir frees the listing whatever it reports.
int __wrap_closedir(DIR* dir) {
    const Verdict verdict = Intercept("closedir", OfDescriptor(dirfd(dir)), "EIO EINTR");
    const int result = __real_closedir(dir);
    if (verdict.outcome == Outcome::Fail) {
        errno = verdict.error;
        return -1;
    }
    return result;
}

// A close that reports a failure has closed the descriptor all the same.
int __wrap_close(int fd) {
    const Verdict verdict = Intercept("close", OfDescriptor(fd), "EIO EINTR");
    const int result = __real_close(fd);
    if (verdict.outcome == Outcome::Fail) {
        errno = verdict.error;
        return -1;
    }
    return result;
}

int __wrap_fstat64(int fd, struct stat64* st) {
    // Whether standard output is a pipe is asked with how much of it waits, as often as the
    // reader takes to read the report (see ioctl below): a number of calls of its own each run.
    if (fd == STDOUT_FILENO) return __real_fstat64(fd, st);
    FAULT_POINT("fstat", OfDescriptor(fd), "EIO ENOMEM");
    return __real_fstat64(fd, st);
}

int __wrap_fstatat64(int dirFd, const char* path, struct stat64* st, int flags) {
    FAULT_POINT("fstatat", OfEntry(dirFd, path), STAT_ERRORS);
    return __real_fstatat64(dirFd, path, st, flags);
}

int __wrap_lstat64(const char* path, struct stat64* st) {
    FAULT_POINT("lstat", OfPath(path), STAT_ERRORS);
    return __real_lstat64(path, st);
}

int __wrap_statx(int dirFd, const char* path, int flags, unsigned mask, struct statx* st) {
    FAULT_POINT("statx", OfEntry(dirFd, path), STAT_ERRORS);
    return __real_statx(dirFd, path, flags, mask, st);
}

ssize_t __wrap_pread64(int fd, void* buffer, size_t length, off64_t offset) {
    const Verdict verdict = Intercept("pread", OfDescriptor(fd), READ_ERRORS, true);
    if (verdict.outcome == Outcome::Fail) {
        errno = verdict.error;
        return -1;
    }
    if (const int error = FaultedRead(fd, offset); error != 0) {
        errno = error;
        return -1;
    }
    if (verdict.outcome == Outcome::Short && length > 1) length /= 2;
    return __real_pread64(fd, buffer, length, offset);
}

ssize_t __wrap_preadv64v2(int fd, const struct iovec* iov, int count, off64_t offset, int flags) {
    const Verdict verdict = Intercept("preadv2", OfDescriptor(fd), "EIO EINTR EAGAIN", true);
    if (verdict.outcome == Outcome::Fail) {
        errno = verdict.error;
        return -1;
    }
    if (verdict.outcome == Outcome::Short && count == 1 && iov[0].iov_len > 1) {
        const struct iovec half{iov[0].iov_base, iov[0].iov_len / 2};
        return __real_preadv64v2(fd, &half, 1, offset, flags);
    }
    return __real_preadv64v2(fd, iov, count, offset, flags);
}

ssize_t __wrap_read(int fd, void* buffer, size_t length) {
    const Verdict verdict = Intercept("read", OfDescriptor(fd), READ_ERRORS, true);
    if (verdict.outcome == Outcome::Fail) {
        errno = verdict.error;
        return -1;
    }
    if (verdict.outcome == Outcome::Short && length > 1) length = 1;
    const ssize_t count = __real_read(fd, buffer, length);
    NoteStandardInputRead(fd, count);
    return count;
}

// posix_fadvise returns its error rather than setting errno.
int __wrap_posix_fadvise64(int fd, off64_t offset, off64_t length, int advice) {
    const Verdict verdict = Intercept("posix_fadvise", OfDescriptor(fd), "EINVAL ESPIPE");
    if (verdict.outcome == Outcome::Fail) return verdict.error;
    return __real_posix_fadvise64(fd, offset, length, advice);
}

// A file system that knows no flags of renameat2 refuses them all with EINVAL.
int __wrap_renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
    FAULT_POINT("renameat2", OfEntry(fromDir, from), RENAME_ERRORS);
    if (ThePlan().plainRenames && flags != 0) {
        errno = EINVAL;
        return -1;
    }
    return __real_renameat2(fromDir, from, toDir, to, flags);
}

int __wrap_renameat(int fromDir, const char* from, int toDir, const char* to) {
    FAULT_POINT("renameat", OfEntry(fromDir, from), "EACCES EPERM EROFS ENOSPC EIO ENOENT EBUSY");
    return __real_renameat(fromDir, from, toDir, to);
}

int __wrap_linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
    FAULT_POINT("linkat", OfEntry(fromDir, from), LINK_ERRORS);
    // As on a file system without hard links (FAT, exFAT).
    if (ThePlan().plainRenames) {
        errno = EPERM;
        return -1;
    }
    return __real_linkat(fromDir, from, toDir, to, flags);
}

int __wrap_unlinkat(int dirFd, const char* path, int flags) {
    FAULT_POINT("unlinkat", OfEntry(dirFd, path), UNLINK_ERRORS);
    LogUnlinked(OfEntry(dirFd, path));
    return __real_unlinkat(dirFd, path, flags);
}

int __wrap_fstatfs64(int fd, struct statfs64* fs) {
    FAULT_POINT("fstatfs", OfDescriptor(fd), "EIO ENOSYS");
    return __real_fstatfs64(fd, fs);
}

// F_GETFD probes and F_DUPFD are the process's own business; the rest (a lease, a lock) may
// be refused.
int __wrap_fcntl64(int fd, int command, ...) {
    va_list args;
    va_start(args, command);
    void* argument = va_arg(args, void*);
    va_end(args);
    if (command != F_GETFD && command != F_DUPFD && command != F_DUPFD_CLOEXEC) {
        FAULT_POINT("fcntl", OfDescriptor(fd), "EAGAIN EINTR EACCES");
    }
    return __real_fcntl64(fd, command, argument);
}

int __wrap_ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    void* argument = va_arg(args, void*);
    va_end(args);
    // How much of the report the reader has yet to take is asked as often as it takes to
    // read it, a number that differs from run to run: counted, it would shift every later k.
    if (request == FIONREAD && fd == STDOUT_FILENO) return __real_ioctl(fd, request, argument);
    FAULT_POINT("ioctl", OfDescriptor(fd), "EIO EINTR ENOTTY");
    return __real_ioctl(fd, request, argument);
}

int __wrap_tcgetattr(int fd, struct termios* mode) {
    FAULT_POINT("tcgetattr", OfDescriptor(fd), "EIO ENOTTY");
    return __real_tcgetattr(fd, mode);
}

// The only system call made by number is cachestat, whose first argument is a descriptor.
long __wrap_syscall(long number, ...) {
    va_list args;
    va_start(args, number);
    long a[6];
    for (long& each : a) each = va_arg(args, long);
    va_end(args);
    const Verdict verdict = Intercept("syscall", OfDescriptor(static_cast<int>(a[0])), "ENOSYS EPERM EIO");
    if (verdict.outcome == Outcome::Fail) {
        errno = verdict.error;
        return -1;
    }
    return __real_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

// The wall clock, read later than it is by the plan's amount: a tree made a moment ago is then
// as old as the plan wants, without waiting. Not a fault point: it touches nothing.
int __wrap_clock_gettime(clockid_t clock, struct timespec* time) {
    const int result = __real_clock_gettime(clock, time);
    const int64_t ahead = ThePlan().clockAheadNs;
    if (result == 0 && clock == CLOCK_REALTIME && ahead != 0) {
        const int64_t ns = static_cast<int64_t>(time->tv_nsec) + ahead % 1000000000;
        time->tv_sec += static_cast<time_t>(ahead / 1000000000 + ns / 1000000000);
        time->tv_nsec = static_cast<long>(ns % 1000000000);
    }
    return result;
}

}  // extern "C"

// Every allocation of the program goes through these, so that a "nomemory" fault can refuse
// one; each is the C library's, as the default ones are.
void* operator new(size_t size) { return Allocate(size); }
void* operator new[](size_t size) { return Allocate(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return AllocateOrNull(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return AllocateOrNull(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, size_t) noexcept { std::free(block); }
void operator delete[](void* block, size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
