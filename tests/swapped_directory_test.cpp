// Another program swaps directories of the tree for links to outside directories while the
// walk and the removal run: nothing outside may be touched, and no content of the tree lost,
// whether the swap comes during the walk, after the question or all through the removal.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/platform/platform.h"
#include "tests/directory_swapper.h"
#include "tests/expected_output.h"
#include "tests/removal_safety_fixture.h"
#include "tests/removal_threads_fixture.h"
#include "tests/run_sorvane.h"
#include "tests/temp_tree.h"

namespace {

constexpr int RUNS = 4;

TEST_F(WalkSwapTest, DirectoriesSwappedForLinksDuringTheRunLeadNothingOutsideTheTrees) {
    struct Case {
        const char* name;
        bool swapperUnprivileged;
    };
    for (const Case& c : {Case{"swapper of the same user", false}, Case{"unprivileged swapper, root run", true}}) {
        SCOPED_TRACE(c.name);
        if (c.swapperUnprivileged && geteuid() != 0) {
            std::printf("skipped: the unprivileged swapper needs a run as root\n");
            continue;
        }
        for (int run = 0; run < RUNS; ++run) {
            SCOPED_TRACE("run " + std::to_string(run));
            const SorvaneRun result = RunWhileSwapping(Path("tree"), c.swapperUnprivileged, true, {});
            EXPECT_EQ(NotEnteredOutsideTheSwaps(result.err), std::vector<std::string>{});
            if (HasFailure()) return;
        }
    }
}

// The check itself, deterministic: a directory found by a listing is listed only as the very
// directory that listing saw, never through a link in its place; a starting one wherever its
// path leads.
TEST_F(WalkSwapTest, ADirectoryIsListedOnlyIfItIsTheOneThatWasFound) {
    WriteFile("tree/found/file", "f");
    WriteFile("outside/other/file", "o");
    ASSERT_EQ(symlink(Path("tree/found").c_str(), Path("tree/link-to-found").c_str()), 0);
    ASSERT_EQ(symlink(Path("outside").c_str(), Path("tree/link-to-outside").c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat(Path("tree/found").c_str(), &st), 0);
    FileStatus found;
    found.device = st.st_dev;
    found.inode = st.st_ino;
    struct Case {
        const char* path;
        bool starting;
        int error;
        size_t entries;
    };
    for (const Case& c : {Case{"tree/found", false, 0, 1}, Case{"tree/link-to-found", false, FILE_CHANGED_ERROR, 0},
                          Case{"tree/link-to-found", true, 0, 1}, Case{"outside/other", false, FILE_CHANGED_ERROR, 0},
                          Case{"tree/link-to-outside/other", false, FILE_CHANGED_ERROR, 0},
                          Case{"tree/found/file", false, FILE_CHANGED_ERROR, 0},
                          Case{"tree/missing", false, ENOENT, 0}}) {
        SCOPED_TRACE(c.path);
        std::vector<ListedEntry> entries;
        FileStatus status;
        ListingProblems problems;
        EXPECT_EQ(ListDirectory(Path(c.path), c.starting ? nullptr : &found, entries, status, problems), c.error);
        EXPECT_EQ(entries.size(), c.entries);
    }
}

// Whoever owns a directory in the tree swaps it, again and again, with a link to a directory
// outside the trees that holds files of the same names and contents, while root removes.
TEST_F(RemovalSafetyTest, AParentSwappedForALinkNeverLeadsOutsideTheTrees) {
    constexpr int FILES = 1500;
    for (int i = 0; i < FILES; ++i) {
        const std::string name = "f" + std::to_string(i);
        WriteDuplicated("keep/" + name, {"t/owned/" + name}, "content " + std::to_string(i));
        WriteFile("outside/" + name, "content " + std::to_string(i));
    }
    ASSERT_EQ(symlink(Path("outside").c_str(), Path("t/link").c_str()), 0);
    SorvaneProcess process = StartSorvane({Path("keep"), Path("t")});
    ASSERT_TRUE(WaitForOutput(process, QUESTION, 120));
    std::atomic<bool> stop{false};
    std::atomic<long> swaps{0};
    std::thread swapper([&] {
        while (!stop) {
            if (renameat2(AT_FDCWD, Path("t/owned").c_str(), AT_FDCWD, Path("t/link").c_str(), RENAME_EXCHANGE) == 0) {
                ++swaps;
            }
        }
    });
    SendInput(process, "y\n");
    const SorvaneRun run = FinishSorvane(process);
    stop = true;
    swapper.join();
    struct stat st;
    if (lstat(Path("t/owned").c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        renameat2(AT_FDCWD, Path("t/owned").c_str(), AT_FDCWD, Path("t/link").c_str(), RENAME_EXCHANGE);
    }
    EXPECT_GT(swaps.load(), 0);
    for (int i = 0; i < FILES; ++i) {
        ASSERT_EQ(ReadFile("outside/f" + std::to_string(i)), "content " + std::to_string(i)) << i;
        ASSERT_EQ(ReadFile("keep/f" + std::to_string(i)), "content " + std::to_string(i)) << i;
    }
    EXPECT_NE(run.err.find("left in place\n"), std::string::npos);
}

// The directory is checked when it is opened, once for all its duplicates: swapped for a link
// to a directory outside that holds the same names and bytes after the walk saw it, it is not
// entered, and each of its duplicates is named, in report order.
TEST_F(RemovalThreadsTest, ADirectorySwappedForALinkAfterTheQuestionIsNotEntered) {
    constexpr int FILES = 300;
    for (int f = 0; f < FILES; ++f) {
        WriteDuplicated("keep/f" + std::to_string(f), {"t/owned/f" + std::to_string(f)}, Content(0, f));
        WriteDuplicated("keep/g" + std::to_string(f), {"t/other/f" + std::to_string(f)}, Content(1, f));
        WriteFile("outside/f" + std::to_string(f), Content(0, f));
    }
    SorvaneProcess process = StartSorvane({Path("keep"), Path("t")});
    ASSERT_TRUE(WaitForOutput(process, QUESTION, 120));
    ASSERT_EQ(rename(Path("t/owned").c_str(), Path("t/moved").c_str()), 0);
    ASSERT_EQ(symlink(Path("outside").c_str(), Path("t/owned").c_str()), 0);
    SendInput(process, "y\n");
    const SorvaneRun run = FinishSorvane(process);
    std::string expected;
    for (const ReportLine& line : ReportedDuplicates(process.seen.out)) {
        if (line.duplicate.rfind(Path("t/owned/"), 0) != 0) continue;
        expected += "Error: '" + line.duplicate + "' is left in place: its directory is no longer the one that was walked\n";
    }
    uint64_t freed = 0;
    for (int f = 0; f < FILES; ++f) freed += Content(1, f).size();
    EXPECT_EQ(run.err, expected + RemovalSummary(FILES, FILES, freed));
    EXPECT_EQ(run.status, 1);
    for (int f = 0; f < FILES; ++f) {
        ASSERT_EQ(ReadFile("outside/f" + std::to_string(f)), Content(0, f));
        ASSERT_EQ(ReadFile("t/moved/f" + std::to_string(f)), Content(0, f));
        ASSERT_FALSE(Exists("t/other/f" + std::to_string(f)));
    }
}

}  // namespace
