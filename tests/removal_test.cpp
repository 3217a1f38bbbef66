// The removal driven through real pipes and a real terminal: what a yes removes and names.
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/platform/platform.h"
#include "base/scan_state.h"
#include "removal/confirm_and_remove.h"
#include "tests/expected_output.h"
#include "tests/one_pair_tree.h"
#include "tests/run_sorvane.h"
#include "tests/temp_tree.h"

namespace {

class RemovalTest : public OnePairTreeTest {};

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
        {"one kbyte", {{1024, false}}, "Removed 1 duplicate, which freed 1 kbyte (1.0 KiB); none was left in place\n"},
        {"one linked of two", {{8192, true}, {4096, false}},
         "Removed 2 duplicates, which freed 4 kbytes (4.0 KiB; 1 of them had another hard link, which still holds its "
         "bytes); none was left in place\n"},
        {"the only one linked", {{8192, true}},
         "Removed 1 duplicate, which freed 0 kbytes (0.0 KiB; it had another hard link, which still holds its bytes); "
         "none was left in place\n"},
        {"all linked", {{2048, true}, {3072, true}, {4096, true}},
         "Removed 3 duplicates, which freed 0 kbytes (0.0 KiB; 3 of them had other hard links, which still hold their "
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

// A duplicate with other names in the trees (hard links) is listed under each of them, so
// that one yes frees it and a second run finds nothing of it; the names of the kept file are
// the kept file. A name that the walk does not list (a hidden one) keeps the bytes, and the
// summary says so. One file per directory, so that the walk's order is the report's.
TEST_F(RemovalTest, EveryNameOfADuplicateInTheTreesIsListedAndRemoved) {
    const std::string content = "twelve bytes";
    const struct {
        const char* name;
        std::vector<std::string> starts;
        bool hiddenName;
        std::vector<std::pair<std::string, std::string>> listed;  // duplicate, kept
        std::string summary;
    } cases[] = {
        {"names in the trees", {"d"}, false, {{"d/s/copy", "d/kept"}, {"d/s/t/copy-too", "d/kept"}},
         RemovalSummary(2, 0, content.size())},
        // Two records under one path are one name, however the directory was reached.
        {"starting directories given twice and nested", {"d", "d", "d/s/t"}, false,
         {{"d/s/t/copy-too", "d/kept"}, {"d/s/copy", "d/kept"}}, RemovalSummary(2, 0, content.size())},
        {"a hidden name", {"d"}, true, {{"d/s/copy", "d/kept"}, {"d/s/t/copy-too", "d/kept"}},
         "Removed 2 duplicates, which freed 0 kbytes (0.0 KiB; 2 of them had other hard links, which still hold their "
         "bytes); none was left in place\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FreshTree();
        WriteDuplicated("d/kept", {"d/s/copy"}, content);
        MakeDir("d/s/t/u");
        ASSERT_EQ(link(Path("d/s/copy").c_str(), Path("d/s/t/copy-too").c_str()), 0);
        ASSERT_EQ(link(Path("d/kept").c_str(), Path("d/s/t/u/kept-too").c_str()), 0);
        if (c.hiddenName) {
            ASSERT_EQ(link(Path("d/s/copy").c_str(), Path("d/s/.hidden-name").c_str()), 0);
        }
        std::vector<std::string> starts;
        for (const std::string& start : c.starts) starts.push_back(Path(start));
        const SorvaneRun run = RunSorvane(starts, {.input = "y\n"});
        std::string report = "Duplicated files:\n";
        for (size_t i = 0; i < c.listed.size(); ++i) {
            report += std::to_string(i + 1) + ": " + Path(c.listed[i].first) + " [12]  (" + Path(c.listed[i].second) +
                      ")\n";
        }
        report += "\nTotal: 0 kbytes in 2 files\n";
        const size_t at = run.out.find("Duplicated files:");
        EXPECT_EQ(run.out.substr(at, run.out.find("Processed:") - at), report) << run.out;
        EXPECT_EQ(run.err, c.summary);
        EXPECT_EQ(run.status, 0);
        for (const auto& [duplicate, kept] : c.listed) EXPECT_FALSE(Exists(duplicate)) << duplicate;
        EXPECT_EQ(ReadFile("d/kept"), content);
        EXPECT_EQ(ReadFile("d/s/t/u/kept-too"), content);
        EXPECT_EQ(Exists("d/s/.hidden-name"), c.hiddenName);
        const SorvaneRun again = RunSorvane(starts, {.input = "y\n"});
        EXPECT_NE(again.out.find("Duplicated files:\n\nTotal: 0 kbytes in 0 files\n"), std::string::npos) << again.out;
        EXPECT_EQ(again.err, "");
    }
}

// Before the question, standard error tells what a yes does besides freeing space: the links
// in the trees whose file it removes (whatever name of the file they give) would dangle, and
// empty duplicates free nothing. Links to a kept file, to a directory or to nothing are no
// concern of the removal's; standard output stays the report.
TEST_F(RemovalTest, WarnsOfLinksLeftDanglingAndOfEmptyDuplicates) {
    const std::string LINKS = "symbolic link";
    const struct {
        const char* name;
        int linksToCopy;
        int emptyCopies;
        std::string warnings;  // the lines that are not "  LINK -> TARGET"
    } cases[] = {
        {"none", 0, 0, ""},
        {"one link", 1, 0,
         "Warning: 1 symbolic link in the trees points to a file a yes removes, and would be left dangling:\n"},
        {"five links", 5, 0,
         "Warning: 5 symbolic links in the trees point to files a yes removes, and would be left dangling:\n"},
        {"seven links", 7, 0,
         "Warning: 7 symbolic links in the trees point to files a yes removes, and would be left dangling:\n"
         "  and 2 more\n"},
        {"one empty", 0, 1,
         "Warning: 1 of the listed duplicates is an empty file: removing it frees no space, only its name\n"},
        {"links and empties", 2, 3,
         "Warning: 2 symbolic links in the trees point to files a yes removes, and would be left dangling:\n"
         "Warning: 3 of the listed duplicates are empty files: removing them frees no space, only their names\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FreshTree();
        MakeOnePair();
        MakeDir("d/l");
        MakeDir("d/s/t");
        // Neither of these leads to a file that a yes removes.
        ASSERT_EQ(symlink("../kept", Path("d/l/to-kept").c_str()), 0);
        ASSERT_EQ(symlink("../s", Path("d/l/to-directory").c_str()), 0);
        ASSERT_EQ(symlink("nothing", Path("d/l/to-nothing").c_str()), 0);
        for (int i = 0; i < c.linksToCopy; ++i) {
            // Through another link, and by another name of the file, the first two.
            const std::string target = i == 0 ? Path("d/l/to-directory/copy") : i == 1 ? "../s/t/copy-too" : "../s/copy";
            ASSERT_EQ(symlink(target.c_str(), Path("d/l/link" + std::to_string(i)).c_str()), 0);
        }
        if (c.linksToCopy > 1) {
            ASSERT_EQ(link(Path("d/s/copy").c_str(), Path("d/s/t/copy-too").c_str()), 0);
        }
        if (c.emptyCopies > 0) WriteFile("d/empty", "");
        for (int i = 0; i < c.emptyCopies; ++i) WriteFile("d/s/t/empty" + std::to_string(i), "");
        const SorvaneRun run = RunSorvane({Path("d")}, {.input = "n\n"});
        EXPECT_EQ(run.out.find(" -> "), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find(LINKS), std::string::npos);
        std::istringstream lines(run.err);
        std::string warnings;
        size_t named = 0;
        for (std::string line; std::getline(lines, line);) {
            const std::string copy = " -> " + Path("d/s/copy");
            if (line.rfind("  " + Path("d/l/link"), 0) == 0 && line.size() > copy.size() &&
                line.compare(line.size() - copy.size(), copy.size(), copy) == 0) {
                ++named;
            } else {
                warnings += line + "\n";
            }
        }
        EXPECT_EQ(warnings, c.warnings) << run.err;
        EXPECT_EQ(named, std::min(c.linksToCopy, 5));
        EXPECT_EQ(run.status, 0);
    }
}

// On a terminal the warnings come after the report and before the question.
TEST_F(RemovalTest, TheWarningsShowJustBeforeTheQuestionOnATerminal) {
    MakeOnePair();
    ASSERT_EQ(symlink("copy", Path("d/s/link").c_str()), 0);
    const SorvaneRun run = RunInTerminal({Path("d")}, "y\n");
    const size_t total = run.out.find("Total: ");
    const size_t warning = run.out.find("Warning: 1 symbolic link in the trees points to a file a yes removes");
    const size_t question = run.out.find("Remove duplicated files? (y/n)");
    ASSERT_NE(warning, std::string::npos) << run.out;
    EXPECT_LT(total, warning);
    EXPECT_LT(warning, run.out.find("  " + Path("d/s/link") + " -> " + Path("d/s/copy")));
    EXPECT_LT(run.out.find("  " + Path("d/s/link") + " -> "), question);
    EXPECT_EQ(run.status, 0);
    EXPECT_FALSE(Exists("d/s/copy"));
    struct stat st;
    EXPECT_NE(stat(Path("d/s/link").c_str(), &st), 0) << "the link was said to be left dangling";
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
