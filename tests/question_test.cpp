// The question as a person meets it: only a line typed after it counts, a report paged with
// less can be read to its end before the answer, and a report nobody read to its end is never
// acted on.
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "tests/expected_output.h"
#include "tests/run_sorvane.h"
#include "tests/temp_tree.h"

namespace {

constexpr const char* ASKED = "Remove duplicated files? (y/n)";
constexpr const char* TYPED_BEFORE = "What was typed before the question is not taken as its answer";

class QuestionTest : public TempTreeTest {
protected:
    // `count` pairs of small files. Which of a pair stays depends on the order of the listing,
    // so tests count the files left.
    void MakePairs(int count) {
        for (int i = 0; i < count; ++i) {
            const std::string content = "content of pair " + std::to_string(i);
            WriteFile("d/a/f" + std::to_string(i), content);
            WriteFile("d/b/f" + std::to_string(i), content);
        }
    }
    size_t FilesLeft() const { return Contents().size(); }

    // `sorvane d | less` on a terminal, with sorvane's own status as the shell's.
    SorvaneProcess StartPaged() {
        const std::string pipeline = std::string("'") + SorvaneBinary() + "' '" + Path("d") + "' | LESS= less";
        return StartInTerminal({"bash", "-c", "export TERM=xterm; " + pipeline + "; exit ${PIPESTATUS[0]}"});
    }
};

// Waits for `text` among what the terminal shows from now on.
bool WaitForNewScreen(SorvaneProcess& process, const std::string& text, int seconds = 60) {
    process.seen.out.clear();
    return WaitForScreen(process, text, seconds);
}

// A y typed while the scan runs is not an answer: the question is asked, and only the line
// typed after it decides.
TEST_F(QuestionTest, ALineTypedDuringTheScanIsNotTheAnswer) {
    const uint64_t size = uint64_t{3} << 30;  // long enough to type during
    WriteSparseDuplicate(size);
    SorvaneProcess process = StartInTerminal({SorvaneBinary(), Path("d")});
    ASSERT_TRUE(WaitForScreen(process, "Comparing: ", 120)) << process.seen.out;
    SendInput(process, "y\n");
    ASSERT_TRUE(WaitForScreen(process, ASKED, 120)) << process.seen.out;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(Exists("d/s/big-copy"));
    SendInput(process, "n\n");
    const SorvaneRun run = FinishInTerminal(process);
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find(std::string("Warning: ") + TYPED_BEFORE), std::string::npos) << run.out;
    EXPECT_TRUE(Exists("d/s/big-copy"));
}

// `sorvane d | less`: the report can be paged to its end while the question waits, and once
// less quits the question is asked again on the terminal, where the answer counts.
TEST_F(QuestionTest, AReportPagedWithLessIsReadToItsEndThenAnswered) {
    MakePairs(100);  // more than a screen, less than a pipe holds
    SorvaneProcess process = StartPaged();
    ASSERT_TRUE(WaitForScreen(process, "directories:", 60)) << process.seen.out;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    SendInput(process, "G");
    ASSERT_TRUE(WaitForNewScreen(process, "(END)", 30)) << process.seen.out;
    EXPECT_NE(process.seen.out.find(ASKED), std::string::npos) << "the report's last line";
    SendInput(process, "q");
    ASSERT_TRUE(WaitForNewScreen(process, ASKED, 30)) << "asked again after less quit";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    SendInput(process, "y\n");
    const SorvaneRun run = FinishInTerminal(process);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(FilesLeft(), 100u);
}

// less quit on its first page: the rest of the report was never read, so nothing is removed,
// whether the rest waited in the pipe or could not even be written into it.
TEST_F(QuestionTest, AReportLeftOnItsFirstPageRemovesNothing) {
    const struct {
        int pairs;
        const char* said;
    } cases[] = {
        {300, "Error: The report was not read to its end; nothing was removed"},
        {3000, "Error: Cannot write the report to standard output; nothing was removed"},  // > a pipe
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pairs);
        FreshTree();
        MakePairs(c.pairs);
        SorvaneProcess process = StartPaged();
        ASSERT_TRUE(WaitForScreen(process, "directories:", 60)) << process.seen.out;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        SendInput(process, "q");
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        SendInput(process, "y\n");  // were the question asked, this would be its answer
        const SorvaneRun run = FinishInTerminal(process);
        EXPECT_EQ(run.status, 3) << run.out;
        EXPECT_NE(run.out.find(c.said), std::string::npos) << run.out;
        EXPECT_EQ(FilesLeft(), 2u * c.pairs);
    }
}

// A yes from a script counts only if the report's reader is still there once it has taken all
// of it: one that read two lines and left (| head -2) saw nothing of the rest.
TEST_F(QuestionTest, AYesFromAScriptCountsOnlyForAReportStillRead) {
    MakePairs(3);
    SorvaneProcess process = StartSorvane({Path("d")});
    ASSERT_TRUE(WaitForOutput(process, QUESTION, 60));
    close(process.out);  // the whole report was read, then the reader left
    process.out = -1;
    SendInput(process, "y\n");
    const SorvaneRun gone = FinishSorvane(process);
    EXPECT_EQ(gone.err, "Error: The report's reader has gone before the answer; nothing was removed\n");
    EXPECT_EQ(gone.status, 3);
    EXPECT_EQ(FilesLeft(), 6u);

    // A reader that is slow to read is waited for.
    const std::string pipeline = "(sleep 1; echo y) | '" + std::string(SorvaneBinary()) + "' '" + Path("d") +
                                 "' | (sleep 2; cat) > '" + Path("report") + "'";
    SorvaneProcess slow = StartSorvane({}, {.command = {"sh", "-c", pipeline, "sh"}});
    const SorvaneRun read = FinishSorvane(slow);
    EXPECT_EQ(read.err, RemovalSummary(3, 0));
    EXPECT_EQ(read.status, 0);
    EXPECT_EQ(FilesLeft(), 4u);  // the three kept and the report
}

}  // namespace
