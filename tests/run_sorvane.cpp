#include "tests/run_sorvane.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "tests/temp_tree.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Users and groups that no account has, one for each run: the number of the run's own
// process added to this. One fixed user was shared by every test process's runs, and CTest
// runs the same test of the Linux and the POSIX program side by side: a run that became that
// user while it had other processes (another run, and the thread it was just refused) found
// itself over its limit of one, and its exec failed (EAGAIN, status 127).
constexpr unsigned LONE_UID_BASE = 100000;

// At namespace scope because an atexit handler takes no arguments.
std::string copyDir;

// A child whose setup fails leaves by _exit, which skips this handler, so it cannot delete the
// copy the tests still use.
void RemoveCopy() {
    std::error_code ignored;
    fs::remove_all(copyDir, ignored);
}

// The unprivileged user may not be able to reach the build folder, so it runs a copy, which
// goes when the tests end.
std::string UnprivilegedBinary() {
    static std::string copy;
    if (copy.empty()) {
        copyDir = (fs::temp_directory_path() / "sorvane-bin-XXXXXX").string();
        if (mkdtemp(copyDir.data()) == nullptr) std::abort();
        std::atexit(RemoveCopy);
        chmod(copyDir.c_str(), 0755);
        copy = copyDir + "/sorvane";
        fs::copy_file(SorvaneBinary(), copy, fs::copy_options::overwrite_existing);
        chmod(copy.c_str(), 0755);
    }
    return copy;
}

// The pointers lead into `binary` and `args`, so both must outlive the result. The null at the end
// is what exec stops at.
std::vector<char*> Argv(const std::string& binary, const std::vector<std::string>& args) {
    std::vector<char*> argv{const_cast<char*>(binary.c_str())};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// The child of a fork is still the test's program, which may be built with a sanitizer whose
// allocator maps memory of its own: every allocation is made before the limits are set, since
// under a limit on the address space a new mapping fails and the sanitizer ends the child
// before it becomes sorvane.
[[noreturn]] void ExecInChild(const std::vector<std::string>& args, const RunOptions& options) {
    const std::string binary = options.unprivileged ? UnprivilegedBinary() : std::string(SorvaneBinary());
    std::vector<std::string> whole;
    if (!options.command.empty()) {
        whole.assign(options.command.begin() + 1, options.command.end());
        whole.insert(whole.end(), args.begin(), args.end());
    }
    std::vector<char*> argv = options.command.empty() ? Argv(binary, args) : Argv(options.command.front(), whole);
    if (!options.inputPath.empty()) {
        const int fd = open(options.inputPath.c_str(), O_RDONLY);
        if (fd < 0 || dup2(fd, 0) < 0) _exit(126);
    }
    if (!options.outputPath.empty()) {
        const int fd = open(options.outputPath.c_str(), O_WRONLY);
        if (fd < 0 || dup2(fd, 1) < 0) _exit(126);
    }
    if (options.closeOutput) close(1);
    if (options.outputReaderGone) signal(SIGPIPE, SIG_IGN);
    for (const std::string& pair : options.env) putenv(const_cast<char*>(pair.c_str()));
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    for (const auto& [resource, value] : options.limits) {
        const rlimit limit{value, value};
        if (setrlimit(resource, &limit) != 0) _exit(126);
    }
    // A test run by an ordinary user is unprivileged already.
    const unsigned lone = LONE_UID_BASE + static_cast<unsigned>(getpid());
    const unsigned uid = options.userOfItsOwn ? lone : UNPRIVILEGED_UID;
    const unsigned gid = options.userOfItsOwn ? lone : UNPRIVILEGED_GID;
    if (options.unprivileged && geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) {
        _exit(126);
    }
    // Only the three streams go with it: a test that runs several at once from threads may
    // have other files open at the fork, which the program would otherwise count as its own.
    closefrom(3);
    if (!options.command.empty()) {
        execvp(argv[0], argv.data());
        _exit(127);
    }
    execve(binary.c_str(), argv.data(), environ);
    _exit(127);
}

// Moves what is ready on `fd` into `text`; false at end of stream.
bool Drain(int& fd, std::string& text) {
    char buffer[65536];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
        text.append(buffer, static_cast<size_t>(n));
        return true;
    }
    if (n < 0 && errno == EINTR) return true;
    // Any other error counts as the end too. The -1 tells the waiting loops, and poll, that this
    // stream is done.
    close(fd);
    fd = -1;
    return false;
}

// Waits up to `ms` for output on either stream and takes it in.
void Pump(SorvaneProcess& process, int ms) {
    // poll passes over an entry with a negative descriptor, so a finished stream needs no special
    // case.
    pollfd fds[2] = {{process.out, POLLIN, 0}, {process.err, POLLIN, 0}};
    if (poll(fds, 2, ms) <= 0) return;
    // A pipe whose writers are gone may report POLLHUP without POLLIN, and only the read that
    // follows finds the end and closes it.
    if (process.out >= 0 && (fds[0].revents & (POLLIN | POLLHUP))) Drain(process.out, process.seen.out);
    if (process.err >= 0 && (fds[1].revents & (POLLIN | POLLHUP))) Drain(process.err, process.seen.err);
}

// An exit with 3 gives status 3 and signal 0; a death by SIGKILL gives status -1 and signal 9.
void TakeStatus(int waitStatus, SorvaneRun& run) {
    run.status = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1;
    run.signal = WIFSIGNALED(waitStatus) ? WTERMSIG(waitStatus) : 0;
}

using Clock = std::chrono::steady_clock;

}  // namespace

bool TestedOnPosixAlone() {
    const char* system = std::getenv("SORVANE_TESTED_SYSTEM");
    return system != nullptr && std::strcmp(system, "posix") == 0;
}

const char* SorvaneBinary() { return TestedOnPosixAlone() ? SORVANE_POSIX_BINARY : SORVANE_BINARY; }

SorvaneProcess StartSorvane(const std::vector<std::string>& args, const RunOptions& options) {
    // Makes the copy in the parent. Made in the child, its path would be forgotten at the exec,
    // and every run would leave another copy behind.
    if (options.unprivileged) UnprivilegedBinary();
    int in[2], out[2], err[2];
    // Without O_CLOEXEC, a child started at the same time from another thread could keep a pipe
    // end open through its exec, and the stream would not end. dup2 clears the flag on the child's
    // three streams.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) std::abort();
    SorvaneProcess process;
    process.pid = fork();
    if (process.pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        ExecInChild(args, options);
    }
    // The parent must give up the child's ends: while it held a write end itself, reading would
    // never reach the end.
    close(in[0]);
    close(out[1]);
    if (options.outputReaderGone) close(out[0]);
    close(err[1]);
    process.in = in[1];
    process.out = options.outputReaderGone ? -1 : out[0];
    process.err = err[0];
    // Writing to a child that has already gone then fails in SendInput instead of killing the
    // tests.
    signal(SIGPIPE, SIG_IGN);
    return process;
}

// Searches all output so far, so text that came earlier matches at once. Pump takes in standard
// error meanwhile, which keeps a child with much to say there from blocking on a full pipe.
bool WaitForOutput(SorvaneProcess& process, const std::string& text, int seconds) {
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (process.seen.out.find(text) == std::string::npos) {
        if (process.out < 0 || Clock::now() > deadline) return false;
        Pump(process, 100);
    }
    return true;
}

void SendInput(SorvaneProcess& process, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(process.in, text.data() + done, text.size() - done);
        // A child may end without reading its input; the rest is dropped without a failure.
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// May be called again, as FinishSorvane does after a test has closed the input itself.
void CloseInput(SorvaneProcess& process) {
    if (process.in >= 0) close(process.in);
    process.in = -1;
}

SorvaneRun FinishSorvane(SorvaneProcess& process, int seconds, bool keepInput) {
    if (!keepInput) CloseInput(process);
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while ((process.out >= 0 || process.err >= 0) && Clock::now() < deadline) Pump(process, 100);
    if (process.out >= 0 || process.err >= 0) kill(process.pid, SIGKILL);
    int waitStatus = 0;
    waitpid(process.pid, &waitStatus, 0);
    CloseInput(process);
    if (process.out >= 0) close(process.out);
    if (process.err >= 0) close(process.err);
    TakeStatus(waitStatus, process.seen);
    return process.seen;
}

SorvaneRun RunSorvane(const std::vector<std::string>& args, const RunOptions& options) {
    SorvaneProcess process = StartSorvane(args, options);
    SendInput(process, options.input);
    return FinishSorvane(process);
}

SorvaneProcess StartInTerminal(const std::vector<std::string>& argv, unsigned short columns) {
    int master = -1;
    SorvaneProcess process;
    winsize size{24, columns, 0, 0};
    process.pid = forkpty(&master, nullptr, nullptr, columns == 0 ? nullptr : &size);
    if (process.pid == 0) {
        std::vector<char*> args;
        for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    // One descriptor serves both ways, so it must be closed only once, which is why
    // FinishInTerminal leaves CloseInput out. `err` stays -1, as the terminal mixes both outputs.
    process.in = master;
    process.out = master;
    return process;
}

bool WaitForScreen(SorvaneProcess& process, const std::string& text, int seconds) {
    return WaitForOutput(process, text, seconds);
}

SorvaneRun FinishInTerminal(SorvaneProcess& process, int seconds) {
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    // The terminal reports an error instead of an end once the child has gone.
    while (process.out >= 0 && Clock::now() < deadline) Pump(process, 100);
    if (process.out >= 0) {
        kill(process.pid, SIGKILL);
        close(process.out);
    }
    int waitStatus = 0;
    waitpid(process.pid, &waitStatus, 0);
    TakeStatus(waitStatus, process.seen);
    return process.seen;
}

SorvaneRun RunInTerminal(const std::vector<std::string>& args, const std::string& answer) {
    std::vector<std::string> argv{SorvaneBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    SorvaneProcess process = StartInTerminal(argv);
    if (WaitForScreen(process, "Remove duplicated files? (y/n)")) SendInput(process, answer);
    return FinishInTerminal(process);
}
