// The progress line: on a terminal it shows while files are read and is gone afterwards, and
// standard output stays exactly what it is through a pipe.
#include <signal.h>

#include <regex>

#include <gtest/gtest.h>

#include "tests/run_sorvane.h"
#include "tests/temp_tree.h"

namespace {

class ProgressTest : public TempTreeTest {};

// What a terminal shows, less the progress lines and the erasing, with its line ends as a
// pipe would carry them.
std::string WithoutProgress(const std::string& screen) {
    std::string text = std::regex_replace(screen, std::regex("\r\n"), "\n");
    text = std::regex_replace(text, std::regex("\r\x1b\\[K(Reading|Comparing): [^\r\n]*"), "");
    return std::regex_replace(text, std::regex("\r\x1b\\[K"), "");
}

TEST_F(ProgressTest, ShowsOnATerminalWhileComparingAndIsErasedBeforeTheReport) {
    const uint64_t size = uint64_t{3} << 30;  // long enough to read for the line to show
    WriteSparseFile("d/big", size, "end");
    WriteSparseFile("d/s/big-copy", size, "end");
    const SorvaneRun piped = RunSorvane({Path("d")}, {.input = "n\n"});
    EXPECT_EQ(piped.err, "");

    const SorvaneRun terminal = RunInTerminal({Path("d")}, "n\n");
    EXPECT_NE(terminal.out.find("Comparing: "), std::string::npos) << terminal.out;
    EXPECT_NE(terminal.out.find(" of 2 files, "), std::string::npos);
    const size_t lastLine = terminal.out.rfind("Comparing: ");
    EXPECT_NE(terminal.out.find("\r\x1b[K", lastLine), std::string::npos) << "the line is never erased";
    EXPECT_EQ(WithoutProgress(terminal.out), piped.out + "n\n");  // the terminal echoes the answer
    EXPECT_EQ(terminal.status, 0);
}

// The progress line never wraps on a narrow terminal, and Ctrl-C erases it on the way out.
TEST_F(ProgressTest, FitsANarrowTerminalAndIsErasedByAnInterrupt) {
    const uint64_t size = uint64_t{6} << 30;
    WriteSparseFile("d/big", size, "end");
    WriteSparseFile("d/s/big-copy", size, "end");
    constexpr unsigned short COLUMNS = 30;
    SorvaneProcess process = StartInTerminal({SORVANE_BINARY, Path("d")}, COLUMNS);
    ASSERT_TRUE(WaitForScreen(process, "Comparing: ", 120)) << process.seen.out;
    ASSERT_TRUE(WaitForScreen(process, "Comparing: ", 1));
    SendInput(process, "\x03");
    const SorvaneRun run = FinishInTerminal(process, 60);
    EXPECT_EQ(run.signal, SIGINT);
    // The terminal echoes the interrupt as ^C after the line; that is not the program's.
    const std::regex line("\r\x1b\\[K(Comparing: [^\r\n^]*)");
    size_t drawn = 0;
    for (std::sregex_iterator it(run.out.begin(), run.out.end(), line), end; it != end; ++it, ++drawn) {
        EXPECT_LT((*it)[1].length(), COLUMNS) << (*it)[1];
    }
    EXPECT_GT(drawn, 0u);
    const size_t last = run.out.rfind("Comparing: ");
    EXPECT_NE(run.out.find("\r\x1b[K", last), std::string::npos) << "the line is left on the screen";
}

// With the report going to a file, whoever answers at the terminal still sees the question.
TEST_F(ProgressTest, TheQuestionShowsAtTheTerminalWhenTheReportGoesElsewhere) {
    WriteFile("d/kept", "content");
    WriteFile("d/s/copy", "content");
    const std::string command = std::string("'") + SORVANE_BINARY + "' '" + Path("d") + "' > '" + Path("report") + "'";
    SorvaneProcess process = StartInTerminal({"sh", "-c", command});
    ASSERT_TRUE(WaitForScreen(process, "Remove duplicated files? (y/n)", 60)) << process.seen.out;
    SendInput(process, "n\n");
    const SorvaneRun run = FinishInTerminal(process);
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(ReadFile("report").find("1: " + Path("d/s/copy") + " [7]  (" + Path("d/kept") + ")\n"), std::string::npos);
    EXPECT_TRUE(Exists("d/s/copy"));
}

}  // namespace
