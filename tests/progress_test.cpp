// The progress line: on a terminal it shows while files are read and is gone afterwards, and
// standard output stays exactly what it is through a pipe.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "base/progress.h"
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
    text = std::regex_replace(text, std::regex("\x1b\\[\\?7[lh]"), "");
    return std::regex_replace(text, std::regex("\r\x1b\\[J"), "");
}

// The text of every progress line drawn in `screen`, in order.
std::vector<std::string> ProgressLines(const std::string& screen) {
    // The terminal echoes an interrupt as ^C; that is not the program's.
    const std::regex line("\r\x1b\\[J((Reading|Comparing)[^\r\n^]*)\r");
    std::vector<std::string> lines;
    for (std::sregex_iterator it(screen.begin(), screen.end(), line), end; it != end; ++it) lines.push_back((*it)[1]);
    return lines;
}

// A progress line of whole fields: the name, then as many of its fields as fit, in order,
// each whole: no number cut short, no separator left hanging.
bool HoldsWholeFields(const std::string& line) {
    static const std::regex whole(
        "(Reading|Comparing)(: [0-9]{1,3}%(, [0-9]+ of [0-9]+ files(, [0-9.]+ [KMGTP]?B of [0-9.]+ [KMGTP]?B"
        "(, [0-9.]+ [KMGTP]?B/s)?)?)?)?");
    return std::regex_match(line, whole);
}

// Takes in what the terminal shows for `ms` milliseconds.
void WatchScreen(SorvaneProcess& process, int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
        pollfd screen{process.out, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
        if (poll(&screen, 1, static_cast<int>(left)) <= 0) continue;
        char buffer[4096];
        const ssize_t n = read(process.out, buffer, sizeof buffer);
        if (n <= 0) return;
        process.seen.out.append(buffer, static_cast<size_t>(n));
    }
}

void SetColumns(SorvaneProcess& process, unsigned short columns) {
    const winsize size{24, columns, 0, 0};
    ioctl(process.in, TIOCSWINSZ, &size);
}

// Sizes in binary units are cut to one decimal, never rounded up into the next unit.
TEST(BinaryUnitsTest, OneDecimalRoundedDown) {
    const struct {
        uint64_t bytes;
        const char* shown;
    } cases[] = {
        {0, "0.0 KiB"},
        {102, "0.0 KiB"},
        {1023, "0.9 KiB"},
        {1024, "1.0 KiB"},
        {1535, "1.4 KiB"},
        {(uint64_t{1} << 20) - 1, "1023.9 KiB"},
        {uint64_t{1} << 20, "1.0 MiB"},
        {uint64_t{8212510} << 10, "7.8 GiB"},
        {(uint64_t{1} << 40) - 1, "1023.9 GiB"},
        {uint64_t{5} << 40, "5.0 TiB"},
        {UINT64_MAX, "15.9 EiB"},
    };
    for (const auto& c : cases) EXPECT_EQ(InBinaryUnits(c.bytes), c.shown) << c.bytes;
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

// The progress line never wraps, also once the window is narrowed while it shows: it drops
// whole fields from its end, never a part of one, down to its name alone. Ctrl-C erases it on
// the way out.
TEST_F(ProgressTest, FitsANarrowedTerminalAndIsErasedByAnInterrupt) {
    const uint64_t size = uint64_t{256} << 30;  // far more than the test lets it read
    WriteSparseDuplicate(size);
    constexpr unsigned short WIDE = 120;
    constexpr const char* DRAWN = "\x1b[JComparing";
    SorvaneProcess process = StartInTerminal({SorvaneBinary(), Path("d")}, WIDE);
    ASSERT_TRUE(WaitForScreen(process, DRAWN, 120)) << process.seen.out;
    WatchScreen(process, 100);  // the rest of that drawing
    const std::vector<std::string> wide = ProgressLines(process.seen.out);
    ASSERT_FALSE(wide.empty());
    EXPECT_TRUE(HoldsWholeFields(wide.back())) << wide.back();
    EXPECT_NE(wide.back().find("B/s"), std::string::npos) << "a wide terminal shows every field";
    // Each width cuts the old line in another field; the last leaves room for the name only.
    for (const unsigned short narrow : {45, 33, 30, 26, 12}) {
        SCOPED_TRACE(narrow);
        SetColumns(process, narrow);
        // The first drawing after the change may have asked the width before it; a few come
        // after it.
        WatchScreen(process, 400);
        process.seen.out.clear();
        WatchScreen(process, 700);
        const std::vector<std::string> lines = ProgressLines(process.seen.out);
        ASSERT_FALSE(lines.empty()) << process.seen.out;
        for (const std::string& line : lines) {
            EXPECT_LT(line.size(), narrow) << line;
            EXPECT_TRUE(HoldsWholeFields(line)) << line;
        }
    }
    SendInput(process, "\x03");
    const SorvaneRun run = FinishInTerminal(process, 60);
    EXPECT_EQ(run.signal, SIGINT);
    const size_t last = run.out.rfind(DRAWN);
    EXPECT_NE(run.out.find("\r\x1b[J", last + 1), std::string::npos) << "the line is left on the screen";
}

// A pager reading the report through a pipe holds the terminal: no progress line is drawn
// over its screen while the report goes into the pipe.
TEST_F(ProgressTest, IsNotDrawnWhileTheReportGoesIntoAPipe) {
    WriteSparseDuplicate(uint64_t{3} << 30);  // long enough to read for the line to show
    const std::string command =
        std::string("'") + SorvaneBinary() + "' '" + Path("d") + "' < /dev/null | cat > '" + Path("report") + "'";
    SorvaneProcess process = StartInTerminal({"sh", "-c", command});
    const SorvaneRun run = FinishInTerminal(process);
    EXPECT_EQ(run.out, "Warning: No answer on standard input; nothing was removed\r\n");
    EXPECT_NE(ReadFile("report").find("1: " + Path("d/s/big-copy")), std::string::npos);
}

// A removal that takes a moment shows its own line, removed of listed and bytes freed, and
// erases it before the summary. Here one duplicate whose bytes must be compared again (its
// status-change time moved after the question, and neither file is left in memory to compare
// quickly) keeps the removal going for seconds with no count moving.
TEST_F(ProgressTest, ARemovalThatTakesAMomentShowsItsOwnLineUntilTheSummary) {
    const struct {
        unsigned short columns;
        const char* drawn;  // fields that do not fit are left out whole
        const char* done;   // the line may be drawn once more after the removal, before the summary
    } terminals[] = {
        {120, "Removing: 0%, 0 of 1 duplicates removed, 0.0 KiB freed",
         "Removing: 100%, 1 of 1 duplicates removed, 3.0 GiB freed"},
        {40, "Removing: 0%, 0 of 1 duplicates removed", "Removing: 100%, 1 of 1 duplicates removed"},
        {30, "Removing: 0%", "Removing: 100%"},
    };
    for (const auto& terminal : terminals) {
        SCOPED_TRACE(terminal.columns);
        FreshTree();
        WriteSparseDuplicate(uint64_t{3} << 30);
        SorvaneProcess process = StartInTerminal({SorvaneBinary(), Path("d")}, terminal.columns);
        ASSERT_TRUE(WaitForScreen(process, ASKED_AT_THE_END, 120)) << process.seen.out;
        ASSERT_EQ(chmod(Path("d/s/big-copy").c_str(), 0600), 0);
        for (const char* file : {"d/big", "d/s/big-copy"}) {
            const int fd = open(Path(file).c_str(), O_RDONLY);
            ASSERT_GE(fd, 0);
            posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
            close(fd);
        }
        process.seen.out.clear();
        SendInput(process, "y\n");
        const SorvaneRun run = FinishInTerminal(process);
        const std::regex line("\r\x1b\\[J(Removing: [^\r\n]*)\r");
        std::vector<std::string> lines;
        for (std::sregex_iterator it(run.out.begin(), run.out.end(), line), end; it != end; ++it) {
            lines.push_back((*it)[1]);
        }
        ASSERT_FALSE(lines.empty()) << run.out;
        EXPECT_EQ(lines.front(), terminal.drawn);
        if (lines.back() != terminal.drawn) {
            EXPECT_EQ(lines.back(), terminal.done);
        }
        for (size_t i = 1; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i], terminal.drawn);
        const size_t erased = run.out.find("\r\x1b[J", run.out.rfind("Removing: "));
        EXPECT_LT(erased, run.out.find("Removed 1 duplicate, which freed 3145728 kbytes (3.0 GiB); none was left in place"))
            << run.out;
        EXPECT_EQ(run.status, 0);
        EXPECT_FALSE(Exists("d/s/big-copy"));
    }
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
        SCOPED_TRACE(columns);
        Tmux(socket, std::string("resize-window -t run -x ") + columns);
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        // The line as the window shows it, once it has been drawn again: whole fields only.
        const std::string screen = Tmux(socket, "capture-pane -p -t run");
        const size_t row = screen.rfind("Comparing");
        if (row == std::string::npos) continue;  // the pass ended meanwhile
        std::string line = screen.substr(row, screen.find('\n', row) - row);
        line.erase(line.find_last_not_of(' ') + 1);
        EXPECT_LT(line.size(), std::stoul(columns)) << screen;
        EXPECT_TRUE(HoldsWholeFields(line)) << screen;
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
