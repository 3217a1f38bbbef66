// Runs the real sorvane binary in a child process with real pipes or a real terminal.
#ifndef SORVANE_TESTS_RUN_SORVANE_H_
#define SORVANE_TESTS_RUN_SORVANE_H_

#include <sys/resource.h>
#include <sys/types.h>

#include <utility>

#include <string>
#include <vector>

struct RunOptions {
    std::string input;              // written to standard input, which is then closed
    std::string inputPath;          // when set, standard input is this file instead
    std::string cwd;                // working directory; empty for the test's own
    bool unprivileged = false;      // run as the unprivileged user when the test runs as root
    bool userOfItsOwn = false;      // with unprivileged: as a user that no other process runs as,
                                    // so that limits per user count this run alone
    std::vector<std::string> env;   // NAME=value pairs added to the environment
    std::string outputPath;         // when set, standard output is this file, opened for writing
    bool closeOutput = false;       // standard output closed
    bool outputReaderGone = false;  // standard output a pipe nobody reads, SIGPIPE ignored
    std::vector<std::pair<int, rlim_t>> limits;  // resource limits, soft and hard
    std::vector<std::string> command;  // when set, runs this (a program and its first arguments,
                                       // as `wine sorvane.exe`) instead of the Linux binary
};

struct SorvaneRun {
    std::string out;
    std::string err;
    int status = -1;  // exit status, or -1 when it did not exit normally
    int signal = 0;   // the signal that ended it, or 0
};

struct SorvaneProcess {
    pid_t pid = -1;
    int in = -1;
    int out = -1;
    int err = -1;
    SorvaneRun seen;
};

// The sorvane that the tests run: the one that ships, or, when the environment says
// SORVANE_TESTED_SYSTEM=posix, the one that finds every call only Linux has refused
// (linux_refused.cpp), so that the same tests show what holds on any POSIX system.
const char* SorvaneBinary();
// True when the tests run that second sorvane: what it cannot promise (README.md, "On other
// POSIX systems") is then said in other words.
bool TestedOnPosixAlone();

SorvaneProcess StartSorvane(const std::vector<std::string>& args, const RunOptions& options = {});
// Reads standard output until it holds `text` or `seconds` pass; false on timeout or end.
bool WaitForOutput(SorvaneProcess& process, const std::string& text, int seconds = 60);
void SendInput(SorvaneProcess& process, const std::string& text);
void CloseInput(SorvaneProcess& process);
// Reads both streams to their end and waits for the exit (killing it after `seconds`). Standard
// input is closed first, unless `keepInput`: then the run must end without an answer.
SorvaneRun FinishSorvane(SorvaneProcess& process, int seconds = 300, bool keepInput = false);

SorvaneRun RunSorvane(const std::vector<std::string>& args, const RunOptions& options = {});

// Runs sorvane on a pseudo-terminal, types `answer` once the question is on the screen, and
// returns everything the terminal showed in `out`.
SorvaneRun RunInTerminal(const std::vector<std::string>& args, const std::string& answer);

// Starts `argv` (a program and its arguments) on a pseudo-terminal of `columns` columns (the
// system's default with 0); `in` and `out` of the process are both the terminal's master side.
SorvaneProcess StartInTerminal(const std::vector<std::string>& argv, unsigned short columns = 0);
// Reads the terminal until it has shown `text` or `seconds` pass.
bool WaitForScreen(SorvaneProcess& process, const std::string& text, int seconds = 60);
// Waits for the exit, reading the terminal, and kills it after `seconds`.
SorvaneRun FinishInTerminal(SorvaneProcess& process, int seconds = 120);

#endif  // SORVANE_TESTS_RUN_SORVANE_H_
