// The question as a person meets it: the answer read character by character, from a pipe, a
// file or a terminal, where only a whole line typed after the question counts; a report paged
// with less can be read to its end before the answer, keys pressed in the pager are no answer,
// and a report nobody read to its end is never acted on.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "tests/expected_output.h"
#include "tests/one_pair_tree.h"
#include "tests/run_sorvane.h"
#include "tests/temp_tree.h"

namespace {

constexpr const char* ASKED = "Remove duplicated files? (y/n)";
constexpr const char* TYPED_BEFORE = "What was typed before the question is not taken as its answer";

// Waits for `text` among what the terminal shows from now on.
bool WaitForNewScreen(SorvaneProcess& process, const std::string& text, int seconds = 60) {
    process.seen.out.clear();
    return WaitForScreen(process, text, seconds);
}

class QuestionTest : public OnePairTreeTest {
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

    // Quits less, waits for the question asked again once it has gone, and answers y: the
    // duplicates of the 200 files go.
    void QuitLessAndAnswerYes(SorvaneProcess& process) {
        SendInput(process, "q");
        ASSERT_TRUE(WaitForNewScreen(process, ASKED, 30)) << "asked again after less quit";
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        SendInput(process, "y\n");
        const SorvaneRun run = FinishInTerminal(process);
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_EQ(FilesLeft(), 100u);
    }

    // Every file of the tree with its size, for trees too large to read in a test.
    std::map<std::string, uintmax_t> FileSizes() const {
        std::map<std::string, uintmax_t> sizes;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
            if (entry.is_regular_file()) sizes[entry.path().string()] = entry.file_size();
        }
        return sizes;
    }


    // `sorvane d | less` on a terminal, with sorvane's own status as the shell's.
    SorvaneProcess StartPaged() {
        const std::string pipeline = std::string("'") + SorvaneBinary() + "' '" + Path("d") + "' | LESS= less";
        return StartInTerminal({"bash", "-c", "export TERM=xterm; " + pipeline + "; exit ${PIPESTATUS[0]}"});
    }
};

bool CommandWorks(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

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
    QuitLessAndAnswerYes(process);
}

// less quit on its first page: the rest of the report was never read, so nothing is removed,
// whether the rest waited in the pipe or could not even be written into it.
TEST_F(QuestionTest, AReportLeftOnItsFirstPageRemovesNothing) {
    const struct {
        int pairs;
        const char* said;
    } cases[] = {
        {300, "Error: The report was not read to its end; nothing was removed"},
        {3000, "Error: The report was not read to its end; nothing was removed"},  // > a pipe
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
        EXPECT_EQ(run.out.find(c.said), run.out.rfind(c.said)) << "said once";
        EXPECT_EQ(FilesLeft(), 2u * c.pairs);
    }
}

// A command run from less (its shell escape here) gets the terminal back in line mode while
// less still holds the report: what is typed to it is its own, never the answer, however
// long it runs. Once less quits, the question is asked again and answered as ever.
TEST_F(QuestionTest, ACommandRunFromLessTakesItsOwnInput) {
    MakePairs(100);
    SorvaneProcess process = StartPaged();
    ASSERT_TRUE(WaitForScreen(process, "directories:", 60)) << process.seen.out;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    SendInput(process, "G");
    ASSERT_TRUE(WaitForNewScreen(process, "(END)", 30)) << process.seen.out;
    SendInput(process, "!cat\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Each line is cat's to read; were sorvane reading the terminal too, it would take some.
    for (int i = 0; i < 5; ++i) {
        SendInput(process, "y\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(FilesLeft(), 200u) << "a line typed to cat was taken as the answer";
    process.seen.out.clear();
    SendInput(process, "\x04");  // the end of cat's input
    ASSERT_TRUE(WaitForScreen(process, "done", 30)) << process.seen.out;  // "!done  (press RETURN)"
    EXPECT_EQ(process.seen.out.find(ASKED), std::string::npos) << "asked while less still runs";
    SendInput(process, "\r");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(FilesLeft(), 200u);
    QuitLessAndAnswerYes(process);
}

// A reader that leaves before the answer ends the run at once, whatever it is doing then:
// writing the walk's lines, comparing files with nothing to write for long, or waiting for
// the answer. It reads nothing more, files or input, says so once, and removes nothing.
TEST_F(QuestionTest, AReaderThatLeavesEndsTheRunAtOnce) {
    constexpr const char* NOT_READ = "Error: The report was not read to its end; nothing was removed\n";
    constexpr const char* GONE = "Error: The report's reader has gone before the answer; nothing was removed\n";
    const struct {
        const char* moment;
        std::function<void()> make;
        std::string leaveAfter;  // what the reader takes first, or nothing: it leaves a second in
        const char* said;
    } cases[] = {
        // More of the walk's lines than a pipe holds: the walk is still writing them.
        {"walk",
         [this] {
             MakePairs(1);
             for (int i = 0; i < 3000; ++i) MakeDir("d/c/a-directory-with-a-name-long-enough-" + std::to_string(i));
         },
         "Browsing: ", NOT_READ},
        // Far more to compare than the run is given time for.
        {"comparing", [this] { WriteSparseDuplicate(uint64_t{256} << 30); }, "", NOT_READ},
        {"answer", [this] { MakePairs(3); }, QUESTION, GONE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.moment);
        FreshTree();
        c.make();
        const std::map<std::string, uintmax_t> before = FileSizes();
        SorvaneProcess process = StartSorvane({Path("d")});
        if (c.leaveAfter.empty()) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
        } else {
            ASSERT_TRUE(WaitForOutput(process, c.leaveAfter, 60)) << process.seen.out;
        }
        close(process.out);
        process.out = -1;
        // Were the run to go on, it would be killed, and no answer ever comes.
        const SorvaneRun run = FinishSorvane(process, 10, true);
        EXPECT_EQ(run.err, c.said);
        EXPECT_EQ(run.status, 3);
        EXPECT_EQ(FileSizes(), before);
    }
}

// At a terminal, a reader that takes all of the report and the question and leaves at once,
// before sorvane could see it had them all, hands over to the terminal as a pager does: the
// question is asked there, and the answer typed counts.
TEST_F(QuestionTest, AReaderThatTookItAllAndLeftHandsOverToTheTerminal) {
    MakePairs(3);
    const size_t reportSize = RunSorvane({Path("d")}, {.input = "n\n"}).out.size();
    const std::string command = std::string("'") + SorvaneBinary() + "' '" + Path("d") + "' | head -c " +
                                std::to_string(reportSize) + " > /dev/null";
    SorvaneProcess process = StartInTerminal({"bash", "-c", command + "; exit ${PIPESTATUS[0]}"});
    ASSERT_TRUE(WaitForScreen(process, ASKED, 60)) << process.seen.out;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    SendInput(process, "y\n");
    const SorvaneRun run = FinishInTerminal(process);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(FilesLeft(), 3u);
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

TEST_F(QuestionTest, AnswersAreReadCharacterByCharacter) {
    const struct {
        const char* input;
        bool removes;
        std::string err;
    } cases[] = {
        {"y\n", true, RemovalSummary(1, 0)},
        {"Y\n", true, RemovalSummary(1, 0)},
        {"n\n", false, ""},
        {"N\n", false, ""},
        {"\n\n  \t\v\f y\n", true, RemovalSummary(1, 0)},
        {"ok\nno\n", false, ""},
        {"maybe\n", true, RemovalSummary(1, 0)},
        {"", false, "Warning: No answer on standard input; nothing was removed\n"},
        {" \n\t\n", false, "Warning: No answer on standard input; nothing was removed\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        MakeOnePair();
        const std::set<std::string> before = DistinctContents();
        const SorvaneRun run = RunSorvane({Path("d")}, {.input = c.input});
        EXPECT_EQ(run.out, PairOutput());
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(Exists("d/s/copy"), !c.removes);
        EXPECT_TRUE(Exists("d/kept"));
        EXPECT_EQ(DistinctContents(), before);
    }
}

// A read that fails is no answer either, but it is an error: a directory as standard input.
TEST_F(QuestionTest, StandardInputThatCannotBeReadRemovesNothingAndFails) {
    MakeOnePair();
    const SorvaneRun run = RunSorvane({Path("d")}, {.inputPath = root});
    EXPECT_EQ(run.out, PairOutput());
    EXPECT_EQ(run.err, "Error: Cannot read the answer from standard input; nothing was removed "
                       "(error 21: Is a directory)\n");
    EXPECT_EQ(run.status, 2);
    EXPECT_TRUE(Exists("d/s/copy"));
}

TEST_F(QuestionTest, InputThatNeverAnswersEndsTheRun) {
    const Duplicated pair = WriteDuplicated();
    const std::string warning = "Warning: No answer in the first 65536 bytes of standard input; nothing was removed\n";
    std::string endless;
    while (endless.size() < 300000) endless += "ok\n";
    const SorvaneRun zeros = RunSorvane({Path("d")}, {.inputPath = "/dev/zero"});
    const SorvaneRun oks = RunSorvane({Path("d")}, {.input = endless});
    for (const SorvaneRun& run : {zeros, oks}) {
        EXPECT_EQ(run.err, warning);
        EXPECT_EQ(run.status, 0);
    }
    EXPECT_TRUE(Exists(pair.copy()));
}

TEST_F(QuestionTest, QuestionReachesThePipeBeforeAnyAnswer) {
    MakeOnePair();
    SorvaneProcess process = StartSorvane({Path("d")});
    ASSERT_TRUE(WaitForOutput(process, QUESTION, 30));
    EXPECT_TRUE(Exists("d/s/copy"));
    SendInput(process, "y\n");
    const SorvaneRun run = FinishSorvane(process);
    EXPECT_EQ(run.out, PairOutput());
    EXPECT_EQ(run.status, 0);
    EXPECT_FALSE(Exists("d/s/copy"));
}

TEST_F(QuestionTest, AnsweredAtTheTerminalPrompt) {
    MakeOnePair();
    const SorvaneRun run = RunInTerminal({Path("d")}, "y\n");
    EXPECT_NE(run.out.find("Remove duplicated files? (y/n)"), std::string::npos);
    EXPECT_EQ(run.status, 0);
    EXPECT_FALSE(Exists("d/s/copy"));
    EXPECT_TRUE(Exists("d/kept"));
}

// An answer at a terminal counts only as a whole line: a "y" that the end of input (Ctrl-D)
// cuts short is no answer.
TEST_F(QuestionTest, AnAnswerAtATerminalCountsOnlyAsAWholeLine) {
    const struct {
        const char* typed;
        bool removes;
    } cases[] = {
        {"\n", true},
        {"\x04\x04", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.removes ? "Enter" : "Ctrl-D");
        FreshTree();
        const Duplicated pair = WriteDuplicated();
        SorvaneProcess process = StartInTerminal({SorvaneBinary(), Path("d")});
        ASSERT_TRUE(WaitForScreen(process, "Remove duplicated files? (y/n)", 60));
        SendInput(process, "y");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_TRUE(Exists(pair.copy()));
        SendInput(process, c.typed);
        const SorvaneRun run = FinishInTerminal(process);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(Exists(pair.copy()), !c.removes);
        if (!c.removes) {
            EXPECT_NE(run.out.find("Warning: No answer on standard input; nothing was removed"), std::string::npos)
                << run.out;
        }
    }
}

// `sorvane DIR | less`: less holds the terminal and takes single keys; its "y" (back one
// line) must not reach sorvane as an answer.
TEST_F(QuestionTest, KeysPressedInAPagerRemoveNothing) {
    if (!CommandWorks("command -v less")) GTEST_SKIP() << "less is not installed";
    const Duplicated pair = WriteDuplicated();
    const std::string pipeline = std::string("'") + SorvaneBinary() + "' '" + Path("d") + "' | LESS= less";
    SorvaneProcess process = StartInTerminal({"sh", "-c", "TERM=xterm; export TERM; " + pipeline});
    ASSERT_TRUE(WaitForScreen(process, "Remove duplicated files?", 60)) << process.seen.out;
    for (int i = 0; i < 30; ++i) {
        SendInput(process, "y");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    SendInput(process, "yyy\r");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // sorvane waits for less to give the terminal back, so the run is ended here.
    kill(-process.pid, SIGTERM);
    FinishInTerminal(process, 30);
    EXPECT_TRUE(Exists(pair.copy()));
    EXPECT_TRUE(Exists(pair.kept));
}

}  // namespace
