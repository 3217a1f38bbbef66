// The removal on several threads, each holding whole directories open: trees of more
// directories than the process may hold open, failures spread over many directories, and a
// stop signal in the middle. Standard error reads the same whichever thread removed what.
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/expected_output.h"
#include "tests/removal_threads_fixture.h"
#include "tests/run_sorvane.h"
#include "tests/temp_tree.h"

namespace {

std::string InterruptedLine(size_t removed, size_t left, size_t untried, uint64_t bytes) {
    const std::string what = removed == 0 ? "no duplicate was"
                             : removed == 1 ? "1 duplicate was"
                                            : std::to_string(removed) + " duplicates were";
    return "Warning: Interrupted: " + what + " removed" + FreedClause(removed, bytes) + "; " + WasOrWere(left) +
           " left in place and " + WasOrWere(untried) + " not tried\n";
}

// A thread holds its directory and a few kept files' directories, and closes them as it goes:
// hundreds of directories are removed within a limit of a few open files.
TEST_F(RemovalThreadsTest, MoreDirectoriesThanOpenFilesAreAllRemoved) {
    constexpr int DIRS = 150, FILES = 3;
    for (rlim_t limit : {9, 16, 64}) {
        SCOPED_TRACE(limit);
        FreshTree();
        MakeSiblingTrees(DIRS, FILES);
        const std::set<std::string> contents = DistinctContents();
        // Written just now, so their bytes are compared again, with two more files open.
        const SorvaneRun run = RunSorvane(Trees(), {.input = "y\n", .limits = {{RLIMIT_NOFILE, limit}}});
        EXPECT_EQ(run.err, RemovalSummary(DIRS * FILES + DIRS, 0, CopiedBytes(DIRS, FILES)));
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(DistinctContents(), contents);
        for (int d = 0; d < DIRS; ++d) {
            ASSERT_EQ(ListingOrder("copies/c" + std::to_string(d)), std::vector<std::string>{}) << d;
            ASSERT_EQ(ListingOrder("keep/k" + std::to_string(d)).size(), size_t{FILES}) << d;
        }
        EXPECT_EQ(ListingOrder("copies/mixed"), std::vector<std::string>{});
    }
}

// Every copy has a second name in a directory of its own, which another thread would take:
// the names of one file are removed one after another, so that neither removal takes the
// other's unlink for a change, and each file is freed and counted once.
TEST_F(RemovalThreadsTest, TheNamesOfOneFileInTwoDirectoriesAreAllRemoved) {
    constexpr int DIRS = 8, FILES = 60;
    MakeSiblingTrees(DIRS, FILES);
    for (int d = 0; d < DIRS; ++d) {
        MakeDir("links/l" + std::to_string(d));
        for (int f = 0; f < FILES; ++f) {
            const std::string name = std::to_string(d) + "/f" + std::to_string(f);
            ASSERT_EQ(link(Path("copies/c" + name).c_str(), Path("links/l" + name).c_str()), 0);
        }
    }
    const std::set<std::string> contents = DistinctContents();
    const SorvaneRun run = RunSorvane({Path("keep"), Path("copies"), Path("links")}, {.input = "y\n"});
    EXPECT_EQ(ReportedDuplicates(run.out).size(), size_t{2 * DIRS * FILES + DIRS});
    EXPECT_EQ(run.err, RemovalSummary(2 * DIRS * FILES + DIRS, 0, CopiedBytes(DIRS, FILES)));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(DistinctContents(), contents);
    for (int d = 0; d < DIRS; ++d) {
        ASSERT_EQ(ListingOrder("copies/c" + std::to_string(d)), std::vector<std::string>{}) << d;
        ASSERT_EQ(ListingOrder("links/l" + std::to_string(d)), std::vector<std::string>{}) << d;
    }
}

// Failures in many directories, removed by several threads: the lines come in report order,
// the same in every run.
TEST_F(RemovalThreadsTest, ErrorLinesComeInReportOrderWhicheverThreadRemoved) {
    constexpr int DIRS = 40, FILES = 12;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        FreshTree();
        MakeSiblingTrees(DIRS, FILES);
        SorvaneProcess process = StartSorvane(Trees());
        ASSERT_TRUE(WaitForOutput(process, QUESTION, 120));
        const std::vector<ReportLine> report = ReportedDuplicates(process.seen.out);
        ASSERT_EQ(report.size(), size_t{DIRS * FILES + DIRS});
        // Every third duplicate edited, every fifth gone, every seventh's kept file gone (and
        // with it that of the other duplicate of the same file); each meets the first that
        // applies to it.
        std::set<std::string> keptGone;
        for (size_t i = 0; i < report.size(); ++i) {
            if (i % 3 != 0 && i % 5 != 0 && i % 7 == 0) keptGone.insert(report[i].kept);
        }
        std::string expected;
        size_t left = 0;
        uint64_t freed = 0;
        for (size_t i = 0; i < report.size(); ++i) {
            const ReportLine& line = report[i];
            ++left;
            if (i % 3 == 0) {
                expected += "Error: '" + line.duplicate + "' is left in place: it changed after it was compared\n";
            } else if (i % 5 == 0) {
                expected += "Error: Cannot remove '" + line.duplicate + "' (error 2: No such file or directory)\n";
            } else if (keptGone.count(line.kept) != 0) {
                expected += "Error: '" + line.duplicate + "' is left in place: '" + line.kept +
                            "', the copy that would stay, changed or went away after it was compared\n";
            } else {
                --left;
                freed += ReadFile(line.duplicate.substr(root.size() + 1)).size();
            }
        }
        for (size_t i = 0; i < report.size(); ++i) {
            if (i % 3 == 0) {
                ASSERT_EQ(truncate(report[i].duplicate.c_str(), 1), 0);
            } else if (i % 5 == 0) {
                ASSERT_EQ(unlink(report[i].duplicate.c_str()), 0);
            }
        }
        for (const std::string& kept : keptGone) ASSERT_EQ(unlink(kept.c_str()), 0);
        SendInput(process, "y\n");
        const SorvaneRun run = FinishSorvane(process);
        EXPECT_EQ(run.err, expected + RemovalSummary(report.size() - left, left, freed));
        EXPECT_EQ(run.status, 1);
    }
}

// A stop signal while many threads remove in many directories: each duplicate in hand is
// removed or put back, the line says how many of each there are, and nothing is half done.
TEST_F(RemovalThreadsTest, AStopSignalAmongManyDirectoriesCountsWhatWasDone) {
    constexpr int DIRS = 60, FILES = 40;
    std::mt19937 random(11);
    int interrupted = 0;
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        FreshTree();
        MakeSiblingTrees(DIRS, FILES);
        const std::set<std::string> contents = DistinctContents();
        SorvaneProcess process = StartSorvane(Trees());
        ASSERT_TRUE(WaitForOutput(process, QUESTION, 120));
        SendInput(process, "y\n");
        // Sent once the removal is seen under way, at a random moment of it: a signal before
        // the answer is acted on would show nothing, and a fixed delay can outlast the whole
        // removal on a fast machine, or the start of it on a loaded one.
        ASSERT_TRUE(WaitForAFirstRemoval(DIRS));
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
        const int sent = round % 2 == 0 ? SIGINT : SIGTERM;
        kill(process.pid, sent);
        const SorvaneRun run = FinishSorvane(process);
        EXPECT_EQ(DistinctContents(), contents);
        size_t removed = 0;
        uint64_t freed = 0;
        for (int d = 0; d < DIRS; ++d) {
            for (int f = 0; f < FILES; ++f) {
                if (Exists("copies/c" + std::to_string(d) + "/f" + std::to_string(f))) continue;
                ++removed;
                freed += Content(d, f).size();
            }
            if (Exists("copies/mixed/m" + std::to_string(d))) continue;
            ++removed;
            freed += Content(d, 0).size();
        }
        for (const auto& [path, content] : Contents()) {
            ASSERT_EQ(path.find(".sorvane-removal-"), std::string::npos) << path;
        }
        const size_t total = DIRS * FILES + DIRS;
        if (run.signal == 0) {
            EXPECT_EQ(run.err, RemovalSummary(total, 0, freed));
            continue;
        }
        ++interrupted;
        EXPECT_EQ(run.signal, sent);
        EXPECT_EQ(run.err, InterruptedLine(removed, 0, total - removed, freed));
    }
    EXPECT_GT(interrupted, 0);
}

}  // namespace
