// The progress line: on a terminal it shows while files are read and is gone afterwards, and
// standard output stays exactly what it is through a pipe.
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

}  // namespace
