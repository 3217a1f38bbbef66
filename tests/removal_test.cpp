// The removal driven through real pipes and a real terminal: what a yes removes and names.
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/platform/platform.h"
#include "base/scan_state.h"
#include "removal/confirm_and_remove.h"
#include "tests/expected_output.h"
#include "tests/run_sorvane.h"
#include "tests/temp_tree.h"

namespace {

class RemovalTest : public TempTreeTest {
protected:
    // d/kept, d/s/copy (a duplicate of it) and d/s/unique.
    void MakeOnePair() {
        WriteDuplicated("d/kept", {"d/s/copy"}, "shared content");
        WriteFile("d/s/unique", "unique content");
    }
    std::string PairOutput() const {
        return WalkOutput({Path("d")}, {Path("d"), Path("d/s")}) +
               ReportOutput(3, {"1: " + Path("d/s/copy") + " [14]  (" + Path("d/kept") + ")"}, "0 kbytes in 1 files") +
               QUESTION;
    }
};

TEST_F(RemovalTest, ChangesBetweenReportAndAnswerLeaveTheDuplicateInPlace) {
    const struct {
        const char* name;
        void (*change)(RemovalTest&);
        std::string (*err)(RemovalTest&);
    } cases[] = {
        {"kept file removed", [](RemovalTest& t) { unlink(t.Path("d/kept").c_str()); },
         [](RemovalTest& t) {
             return "Error: '" + t.Path("d/s/copy") + "' is left in place: '" + t.Path("d/kept") +
                    "', the copy that would stay, changed or went away after it was compared\n";
         }},
        {"duplicate edited", [](RemovalTest& t) { t.WriteFile("d/s/copy", "edited after the report"); },
         [](RemovalTest& t) {
             return "Error: '" + t.Path("d/s/copy") + "' is left in place: it changed after it was compared\n";
         }},
        {"duplicate already gone", [](RemovalTest& t) { unlink(t.Path("d/s/copy").c_str()); },
         [](RemovalTest& t) {
             return "Error: Cannot remove '" + t.Path("d/s/copy") + "' (error 2: No such file or directory)\n";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FreshTree();
        MakeOnePair();
        SorvaneProcess process = StartSorvane({Path("d")});
        ASSERT_TRUE(WaitForOutput(process, QUESTION, 30));
        c.change(*this);
        const std::set<std::string> before = DistinctContents();
        SendInput(process, "y\n");
        const SorvaneRun run = FinishSorvane(process);
        EXPECT_EQ(run.err, c.err(*this) + RemovalSummary(0, 1));
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(DistinctContents(), before);
    }
}

TEST_F(RemovalTest, RefusedRemovalIsNamedAndTheOthersAreStillRemoved) {
    WriteDuplicated("d/kept", {"d/s/locked/copy1", "d/s/copy2"}, "shared content");
    for (const char* dir : {"", "d", "d/s", "d/s/locked"}) chown(Path(dir).c_str(), UNPRIVILEGED_UID, UNPRIVILEGED_GID);
    chmod(Path("d/s/locked").c_str(), 0555);
    const SorvaneRun run = RunSorvane({Path("d")}, {.input = "y\n", .unprivileged = true});
    EXPECT_EQ(run.err, "Error: Cannot remove '" + Path("d/s/locked/copy1") + "' (error 13: Permission denied)\n" +
                       RemovalSummary(1, 1));
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(Exists("d/kept"));
    EXPECT_TRUE(Exists("d/s/locked/copy1"));
    EXPECT_FALSE(Exists("d/s/copy2"));
}

// A reason the system gives is named as it is, not guessed: a directory that cannot be opened
// any more, and a comparison again that runs out of open files.
TEST_F(RemovalTest, TheSystemsReasonIsNamedWhenADuplicateCannotBeChecked) {
    MakeOnePair();
    OpenToEveryone();
    SorvaneProcess process = StartSorvane({Path("d")}, {.unprivileged = true});
    ASSERT_TRUE(WaitForOutput(process, QUESTION, 30));
    chmod(Path("d/s").c_str(), 0311);  // its files can be reached, but it cannot be opened
    SendInput(process, "y\n");
    SorvaneRun run = FinishSorvane(process);
    chmod(Path("d/s").c_str(), 0755);
    EXPECT_EQ(run.err, "Error: '" + Path("d/s/copy") + "' is left in place: its directory cannot be opened "
                       "(error 13: Permission denied)\n" + RemovalSummary(0, 1));
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(Exists("d/s/copy"));

    // The files were written just now, so their bytes are compared again before the removal:
    // with its two directories open, the process has no room for both files, each of which
    // takes a second descriptor for a moment while it is opened (where the system cannot locate
    // a file without opening it, the second is not needed, and one less is). (One less, and the
    // scan, with the sanitizers' own checks, finds no room either.)
    {
        const rlim_t files = TestedOnPosixAlone() ? 6 : 7;
        run = RunSorvane({Path("d")}, {.input = "y\n", .limits = {{RLIMIT_NOFILE, files}}});
        EXPECT_EQ(run.err, "Error: '" + Path("d/s/copy") + "' is left in place: it and '" + Path("d/kept") +
                           "' could not be read again to compare them (error 24: Too many open files)\n" +
                           RemovalSummary(0, 1));
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(Exists("d/s/copy"));
    }
}

// A duplicate with another hard link, outside the trees, frees nothing when it goes.
TEST_F(RemovalTest, TheSummaryCountsOnlyWhatWasFreed) {
    const struct {
        const char* name;
        std::vector<std::pair<size_t, bool>> pairs;  // the size of each pair, and whether its copy has another link
        const char* summary;
    } cases[] = {
        {"one kbyte", {{1024, false}}, "Removed 1 duplicate, which freed 1 kbyte; none was left in place\n"},
        {"one linked of two", {{8192, true}, {4096, false}},
         "Removed 2 duplicates, which freed 4 kbytes (1 of them had another hard link, which still holds its "
         "bytes); none was left in place\n"},
        {"the only one linked", {{8192, true}},
         "Removed 1 duplicate, which freed 0 kbytes (it had another hard link, which still holds its bytes); "
         "none was left in place\n"},
        {"all linked", {{2048, true}, {3072, true}, {4096, true}},
         "Removed 3 duplicates, which freed 0 kbytes (3 of them had other hard links, which still hold their "
         "bytes); none was left in place\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FreshTree();
        MakeDir("outside");
        for (size_t i = 0; i < c.pairs.size(); ++i) {
            const std::string content(c.pairs[i].first, static_cast<char>('a' + i));
            const Duplicated pair = WriteDuplicated("d/kept" + std::to_string(i), {"d/s/copy" + std::to_string(i)}, content);
            if (c.pairs[i].second) {
                ASSERT_EQ(link(Path(pair.copy()).c_str(), Path("outside/link" + std::to_string(i)).c_str()), 0);
            }
        }
        const SorvaneRun run = RunSorvane({Path("d")}, {.input = "y\n"});
        EXPECT_EQ(run.err, c.summary);
        EXPECT_EQ(run.status, 0);
        for (size_t i = 0; i < c.pairs.size(); ++i) {
            EXPECT_FALSE(Exists("d/s/copy" + std::to_string(i)));
            EXPECT_EQ(Exists("outside/link" + std::to_string(i)), c.pairs[i].second);
        }
    }
}

TEST_F(RemovalTest, RemovesTheFileOfTheNameItReportedInAnyLocale) {
    const std::string latin1 = "d/s/caf\xe9.txt";
    const std::string utf8 = "d/s/caf\xc3\xa9.txt";
    WriteDuplicated("d/kept", {latin1}, "copy");
    WriteFile(utf8, "not a copy");
    for (const char* locale : {"LANG=C", "LANG=C.UTF-8"}) {
        SCOPED_TRACE(locale);
        WriteFile(latin1, "copy");
        const SorvaneRun run = RunSorvane({Path("d")}, {.input = "y\n", .env = {locale}});
        EXPECT_NE(run.out.find("1: " + Path(latin1) + " [4]  (" + Path("d/kept") + ")\n"), std::string::npos);
        EXPECT_EQ(run.status, 0);
        EXPECT_FALSE(Exists(latin1));
        EXPECT_EQ(ReadFile(utf8), "not a copy");
    }
}

// One entry seen under two paths with different identities (as some network and FUSE file
// systems show it) passes every identity check; the removal must still not take the kept
// file with it. A bind mount shows one entry under two paths; the records are made by hand
// as such a file system would have them.
TEST_F(RemovalTest, OneEntryUnderTwoPathsIsNeverRemoved) {
    WriteFile("d/s/file", "only copy");
    MakeDir("d/alias");
    if (geteuid() != 0 || mount(Path("d/s").c_str(), Path("d/alias").c_str(), nullptr, MS_BIND, nullptr) != 0) {
        GTEST_SKIP() << "bind mounts need root and a system that allows them";
    }
    FileStatus file, dir;
    int fd = -1;
    ASSERT_EQ(OpenForReading(Path("d/s/file"), file, fd), 0);
    CloseFile(fd);
    ASSERT_EQ(OpenDirectory(Path("d/s"), fd, dir), 0);
    CloseFile(fd);
    DirectoryQueue = {{Path("d/alias"), dir.device, dir.inode}, {Path("d/s"), dir.device, dir.inode}};
    FileList = {RecordOf("file", 0, file, WallClockNs())};
    DuplicateList = {{RecordOf("file", 1, file, WallClockNs()), 0}};

    SetUpPlatform();  // log lines as the program prints them
    testing::internal::CaptureStderr();
    const RemovalOutcome outcome = RemoveDuplicates();
    const std::string err = testing::internal::GetCapturedStderr();
    umount2(Path("d/alias").c_str(), MNT_DETACH);

    EXPECT_EQ(outcome, RemovalOutcome::SomeLeft);
    EXPECT_EQ(err, "Error: '" + Path("d/s/file") + "' is left in place: it and '" + Path("d/alias/file") +
                       "' are one file under two names\n" + RemovalSummary(0, 1));
    EXPECT_EQ(ReadFile("d/s/file"), "only copy");
    EXPECT_EQ(ListingOrder("d/s"), std::vector<std::string>{"file"});
}

}  // namespace
