// The progress line: on a terminal it shows while files are read and is gone afterwards, and
// standard output stays exactly what it is through a pipe.
#include <signal.h>
#include <sys/ioctl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "tests/run_sorvane.h"
#include "tests/temp_tree.h"

namespace {

class ProgressTest : public TempTreeTest {};

constexpr const char* ASKED_AT_THE_END = "Remove duplicated files? (y/n)";

// What a terminal shows, less the progress lines and the erasing, with its line ends as a
// pipe would carry them.
std::string WithoutProgress(const std::string& screen) {
    std::string text = std::regex_replace(screen, std::regex("\r\n"), "\n");
    text = std::regex_replace(text, std::regex("\r\x1b\\[J(Reading|Comparing): [^\r\n]*\r"), "");
    return std::regex_replace(text, std::regex("\r\x1b\\[J"), "");
}

// The text of every progress line drawn in `screen`, in order.
std::vector<std::string> ProgressLines(const std::string& screen) {
    // The terminal echoes an interrupt as ^C; that is not the program's.
    const std::regex line("\r\x1b\\[J((Reading|Comparing): [^\r\n^]*)\r");
    std::vector<std::string> lines;
    for (std::sregex_iterator it(screen.begin(), screen.end(), line), end; it != end; ++it) lines.push_back((*it)[1]);
    return lines;
}

void SetColumns(SorvaneProcess& process, unsigned short columns) {
    const winsize size{24, columns, 0, 0};
    ioctl(process.in, TIOCSWINSZ, &size);
}

TEST_F(ProgressTest, ShowsOnATerminalWhileComparingAndIsErasedBeforeTheReport) {
    const uint64_t size = uint64_t{3} << 30;  // long enough to read for the line to show
    WriteSparseDuplicate(size);
    // The terminal's run comes first: a run before it would leave both files in memory, and
    // files held in memory are compared by ranges on many threads, which can end before the
    // line is first drawn.
    const SorvaneRun terminal = RunInTerminal({Path("d")}, "n\n");
    const SorvaneRun piped = RunSorvane({Path("d")}, {.input = "n\n"});
    EXPECT_EQ(piped.err, "");

    EXPECT_NE(terminal.out.find("Comparing: "), std::string::npos) << terminal.out;
    EXPECT_NE(terminal.out.find(" of 2 files, "), std::string::npos);
    const size_t lastLine = terminal.out.rfind("Comparing: ");
    EXPECT_NE(terminal.out.find("\r\x1b[J", lastLine), std::string::npos) << "the line is never erased";
    EXPECT_EQ(WithoutProgress(terminal.out), piped.out + "n\n");  // the terminal echoes the answer
    EXPECT_EQ(terminal.status, 0);
}

// The progress line never wraps, also once the window is narrowed while it shows, and Ctrl-C
// erases it on the way out.
TEST_F(ProgressTest, FitsANarrowedTerminalAndIsErasedByAnInterrupt) {
    const uint64_t size = uint64_t{6} << 30;
    WriteSparseDuplicate(size);
    constexpr unsigned short WIDE = 120, NARROW = 30;
    SorvaneProcess process = StartInTerminal({SorvaneBinary(), Path("d")}, WIDE);
    ASSERT_TRUE(WaitForScreen(process, "Comparing: ", 120)) << process.seen.out;
    const std::vector<std::string> wide = ProgressLines(process.seen.out);
    ASSERT_FALSE(wide.empty());
    EXPECT_GT(wide.back().size(), NARROW) << "the test needs a line wider than the narrowed terminal";
    SetColumns(process, NARROW);
    // The first drawing after the change may have asked the width before it.
    process.seen.out.clear();
    ASSERT_TRUE(WaitForScreen(process, "Comparing: ", 30));
    process.seen.out.clear();
    ASSERT_TRUE(WaitForScreen(process, "Comparing: ", 30));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the rest of that drawing
    SendInput(process, "\x03");
    const SorvaneRun run = FinishInTerminal(process, 60);
    EXPECT_EQ(run.signal, SIGINT);
    const std::vector<std::string> narrow = ProgressLines(run.out);
    ASSERT_FALSE(narrow.empty()) << run.out;
    for (const std::string& line : narrow) EXPECT_LT(line.size(), NARROW) << line;
    const size_t last = run.out.rfind("Comparing: ");
    EXPECT_NE(run.out.find("\r\x1b[J", last), std::string::npos) << "the line is left on the screen";
}

// The counts of a run add up: every pass counts against the files found, the share of it done
// comes first, where a narrow terminal still shows it, and the last drawing shows it ended.
TEST_F(ProgressTest, EveryPassCountsAgainstTheFilesFoundToItsEnd) {
    const uint64_t size = uint64_t{3} << 30;
    WriteSparseDuplicate(size);
    for (int i = 0; i < 5; ++i) WriteFile("d/alone" + std::to_string(i), std::string(i + 1, 'x'));
    const SorvaneRun run = RunInTerminal({Path("d")}, "n\n");
    ASSERT_NE(run.out.find("Found: 7 files"), std::string::npos) << run.out;
    const std::vector<std::string> lines = ProgressLines(run.out);
    ASSERT_FALSE(lines.empty()) << run.out;
    const std::regex counted("Comparing: [0-9]{1,3}%, [5-7] of 7 files, .*");
    for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, counted)) << line;
    EXPECT_EQ(lines.back().rfind("Comparing: 100%, 7 of 7 files, 6.4 GB of 6.4 GB, ", 0), 0u) << lines.back();
}

// A group settled by several threads (many empty files, few descriptors each) is counted
// once: no line shows every file done while bytes are still to read.
TEST_F(ProgressTest, AGroupSettledBySeveralThreadsCountsOnce) {
    const uint64_t size = uint64_t{4} << 30;
    WriteSparseDuplicate(size);
    constexpr int EMPTY = 2000;
    for (int i = 0; i < EMPTY; ++i) WriteFile("d/e/empty" + std::to_string(i), "");
    const std::string command = "ulimit -n 32 && exec '" + std::string(SorvaneBinary()) + "' '" + Path("d") + "'";
    SorvaneProcess process = StartInTerminal({"sh", "-c", command});
    ASSERT_TRUE(WaitForScreen(process, ASKED_AT_THE_END, 120)) << process.seen.out;
    SendInput(process, "n\n");
    const SorvaneRun run = FinishInTerminal(process);
    const std::string allFiles = std::to_string(EMPTY + 2) + " of " + std::to_string(EMPTY + 2) + " files, ";
    const std::vector<std::string> lines = ProgressLines(run.out);
    ASSERT_FALSE(lines.empty()) << run.out;
    for (const std::string& line : lines) {
        if (line.find("Comparing: ") != 0 || line.find(allFiles) == std::string::npos) continue;
        EXPECT_NE(line.find(allFiles + "8.6 GB of 8.6 GB"), std::string::npos) << line;
    }
}

// tmux is a terminal of its own: it keeps a screen, and rewraps its lines when the window is
// narrowed, as most terminals do. Runs `command` with the tmux server of `socket`, one of
// the test's own that no other run, test or person shares, and returns its output.
std::string Tmux(const std::string& socket, const std::string& command) {
    std::string output;
    if (std::FILE* pipe = popen(("tmux -S '" + socket + "' " + command + " 2>/dev/null").c_str(), "r")) {
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
        pclose(pipe);
    }
    return output;
}

// Waits until the screen of the tmux window shows `text`; returns the screen.
std::string WaitForTmuxScreen(const std::string& socket, const std::string& text, int seconds) {
    std::string screen;
    for (int tenth = 0; tenth < seconds * 10; ++tenth) {
        screen = Tmux(socket, "capture-pane -p -t run");
        if (screen.find(text) != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return screen;
}

// A window narrowed and widened again while the line shows: the screen keeps no piece of the
// line once the question is asked. The interrupt's erasing is tested on a plain terminal
// (FitsANarrowedTerminalAndIsErasedByAnInterrupt): tmux can mark a pane dead before it has
// shown the last bytes written to it, so a dead pane's screen cannot tell.
TEST_F(ProgressTest, TheScreenIsCleanAfterTheWindowChanges) {
    if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
    const uint64_t size = uint64_t{8} << 30;
    WriteSparseDuplicate(size);
    const std::string socket = Path("tmux-socket");
    // However the test ends, its terminal and the run in it end too.
    const struct EndTmux {
        std::string socket;
        ~EndTmux() { Tmux(socket, "kill-server"); }
    } endTmux{socket};
    Tmux(socket, "new-session -d -s run -x 120 -y 20 \"'" + std::string(SorvaneBinary()) + "' '" + Path("d") + "'\"");
    Tmux(socket, "set-option -t run remain-on-exit on");
    ASSERT_NE(WaitForTmuxScreen(socket, "Comparing: ", 120).find("Comparing: "), std::string::npos);
    for (const char* columns : {"30", "50", "20"}) {
        Tmux(socket, std::string("resize-window -t run -x ") + columns);
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
    const std::string screen = WaitForTmuxScreen(socket, "(y/n)", 120);
    EXPECT_EQ(screen.find("Comparing"), std::string::npos) << screen;
    EXPECT_EQ(screen.find(" of 2 files"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("GB"), std::string::npos) << screen;
    EXPECT_NE(screen.find("Processed: 2 files"), std::string::npos) << screen;
}

// With the report going to a file, whoever answers at the terminal still sees the question.
TEST_F(ProgressTest, TheQuestionShowsAtTheTerminalWhenTheReportGoesElsewhere) {
    WriteDuplicated("d/kept", {"d/s/copy"}, "content");
    const std::string command = std::string("'") + SorvaneBinary() + "' '" + Path("d") + "' > '" + Path("report") + "'";
    SorvaneProcess process = StartInTerminal({"sh", "-c", command});
    ASSERT_TRUE(WaitForScreen(process, "Remove duplicated files? (y/n)", 60)) << process.seen.out;
    SendInput(process, "n\n");
    const SorvaneRun run = FinishInTerminal(process);
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(ReadFile("report").find("1: " + Path("d/s/copy") + " [7]  (" + Path("d/kept") + ")\n"), std::string::npos);
    EXPECT_TRUE(Exists("d/s/copy"));
}

}  // namespace
