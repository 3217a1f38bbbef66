// The walk, run through the real binary on real trees.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/platform/platform.h"
#include "app/run_sequence.h"
#include "tests/expected_output.h"
#include "tests/run_sorvane.h"
#include "tests/temp_tree.h"

namespace {

// Runs the built program on small trees made for each test and compares its output, error lines
// and exit status with text worked out from the tree itself. A test writes its files first, then
// takes the system's own listing order from the finished tree, and from that builds the list of
// directories the walk should browse. Most tests run the program to its end in one call; where
// something must happen in mid-run, they start it, wait for a given piece of output, act, and then
// collect the result. A few also call the path functions directly.
class WalkTest : public TempTreeTest {
protected:
    // The subdirectories of `dir` (relative) as full paths, in listing order.
    std::vector<std::string> Subdirectories(const std::string& dir) {
        std::vector<std::string> subs;
        for (const std::string& name : ListingOrder(dir)) {
            struct stat st;
            const std::string path = Path(dir) + "/" + name;
            // lstat does not follow links, so a link to a directory is not counted as a
            // subdirectory, just as the walk is expected to pass it by. A name that cannot be
            // examined is silently left out.
            if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) subs.push_back(path);
        }
        return subs;
    }
};

TEST_F(WalkTest, NestedTreeIsWalkedBreadthFirstAndEmptyDirectoriesShowOnlyTheirLine) {
    // The five files are 1 to 5 bytes long, so no two can be duplicates and the output ends
    // without a question.
    WriteFile("top/f1", "1");
    WriteFile("top/f2", "22");
    WriteFile("top/sub1/g1", "333");
    WriteFile("top/sub1/deep/h1", "4444");
    WriteFile("top/sub2/g2", "55555");
    MakeDir("top/sub2/empty");
    std::vector<std::string> browsed{Path("top")};
    for (const std::string& sub : Subdirectories("top")) browsed.push_back(sub);
    // The order of the two subdirectories is the file system's choice, and the level below must
    // follow it. If sub2 is listed first, the expected order is top, sub2, sub1, sub2/empty,
    // sub1/deep.
    const bool sub1First = browsed[1] == Path("top/sub1");
    browsed.push_back(Path(sub1First ? "top/sub1/deep" : "top/sub2/empty"));
    browsed.push_back(Path(sub1First ? "top/sub2/empty" : "top/sub1/deep"));

    const SorvaneRun run = RunSorvane({Path("top")});
    EXPECT_EQ(run.out, WalkOutput({Path("top")}, browsed) + NoDuplicatesOutput(5));
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
}

// Directories are listed ahead of the walk on other threads; the walk must still take them in
// queue order, which the test works out from the system's own listing order.
TEST_F(WalkTest, WideTreeIsWalkedInBreadthFirstOrderWhateverListsItAhead) {
    for (int a = 0; a < 12; ++a) {
        for (int b = 0; b < 10; ++b) {
            for (int c = 0; c < 3; ++c) {
                // 12 * 10 * 3 = 360 files, each alone in its directory. All are empty and so
                // duplicates of one another, which is why the runs below need an answer to the
                // question.
                WriteFile("t/a" + std::to_string(a) + "/b" + std::to_string(b) + "/c" + std::to_string(c) + "/f", "");
            }
        }
    }
    std::vector<std::string> browsed{Path("t")};
    // The vector is its own queue: each directory's subdirectories go to the end while the loop
    // moves on, which gives breadth-first order. It must go by index, since push_back can move the
    // elements. Subdirectories takes a relative path, so the root and its slash are cut off first.
    for (size_t i = 0; i < browsed.size(); ++i) {
        for (const std::string& sub : Subdirectories(browsed[i].substr(root.size() + 1))) browsed.push_back(sub);
    }
    const std::string expected = WalkOutput({Path("t")}, browsed);
    // Thread timing differs from run to run, so one run in the right order would prove little.
    for (int run = 0; run < 3; ++run) {
        const SorvaneRun result = RunSorvane({Path("t")}, {.input = "n\n"});
        // Only the walk's part is compared in full; the report that follows it is checked just for
        // its file count.
        EXPECT_EQ(result.out.substr(0, expected.size()), expected);
        EXPECT_NE(result.out.find("Found: 360 files\n"), std::string::npos);
    }
}

TEST_F(WalkTest, HiddenFilesAndDirectoriesAreLeftOut) {
    // All three files hold the same content, so a hidden one that was recorded would show up as a
    // duplicate as well as in the count.
    WriteFile("d/visible", "v");
    WriteFile("d/.hidden", "v");
    WriteFile("d/.secret/inside", "v");
    const SorvaneRun run = RunSorvane({Path("d")});
    EXPECT_EQ(run.out, WalkOutput({Path("d")}, {Path("d")}) + NoDuplicatesOutput(1));
}

TEST_F(WalkTest, LinksAreNeitherRecordedNorFollowed) {
    WriteFile("d/a/target", "same");
    // Link targets are resolved from the link's own directory: "../a" leads back to d/a, and ".."
    // and "." here both lead to d. Following one would browse a directory twice, and recording one
    // would raise the count above 1.
    ASSERT_EQ(symlink("target", Path("d/a/0-link-to-file").c_str()), 0);
    ASSERT_EQ(symlink("../a", Path("d/a/link-to-dir").c_str()), 0);
    ASSERT_EQ(symlink("..", Path("d/a/link-to-parent").c_str()), 0);
    ASSERT_EQ(symlink(".", Path("d/link-to-self").c_str()), 0);
    ASSERT_EQ(symlink("missing", Path("d/dangling").c_str()), 0);
    const SorvaneRun run = RunSorvane({Path("d")});
    EXPECT_EQ(run.out, WalkOutput({Path("d")}, {Path("d"), Path("d/a")}) + NoDuplicatesOutput(1));
    EXPECT_EQ(run.status, 0);
}

TEST_F(WalkTest, SpecialFilesAreNeverOpened) {
    WriteFile("d/regular", "r");
    ASSERT_EQ(mkfifo(Path("d/fifo").c_str(), 0644), 0);  // opening it would block the run
    const int sock = MakeSocket("d/socket");
    ASSERT_GE(sock, 0);
    // Making a device node needs root; for other users the test goes on with the fifo and the
    // socket alone.
    if (geteuid() == 0) {
        ASSERT_EQ(mknod(Path("d/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    }

    const SorvaneRun run = RunSorvane({Path("d")});
    close(sock);
    EXPECT_EQ(run.out, WalkOutput({Path("d")}, {Path("d")}) + NoDuplicatesOutput(1));
    EXPECT_EQ(run.status, 0);
}

TEST_F(WalkTest, BindMountOfADirectoryInsideItselfIsNotEnteredAgain) {
    WriteFile("d/file", "f");
    MakeDir("d/loop");
    // The mount is tried only when the user is root, and a system that refuses it also ends in the
    // skip.
    if (geteuid() != 0 || mount(Path("d").c_str(), Path("d/loop").c_str(), nullptr, MS_BIND, nullptr) != 0) {
        GTEST_SKIP() << "bind mounts need root and a system that allows them";
    }
    const SorvaneRun run = RunSorvane({Path("d")});
    // A lazy unmount takes the loop out of the tree at once, even if something still uses it.
    umount2(Path("d/loop").c_str(), MNT_DETACH);
    // The loop gets no browsing line and the file counts once. A bind mount shows the same device
    // and inode as d, and is a real directory, so leaving out links would not catch it.
    EXPECT_EQ(run.out, WalkOutput({Path("d")}, {Path("d")}) + NoDuplicatesOutput(1));
    EXPECT_EQ(run.err, "Warning: Not entering '" + Path("d/loop") + "': it is the directory '" + Path("d") +
                           "' again\n");
    EXPECT_EQ(run.status, 0);
}

TEST_F(WalkTest, StartingDirectoriesThatCannotBeListedAreNamedAndTheRunGoesOn) {
    WriteFile("file", "x");
    WriteFile("good/one", "1");
    const std::vector<std::string> starts{Path("missing"), Path("file"), "", Path("good")};
    const SorvaneRun run = RunSorvane(starts);
    // The same list serves as starts and as browsed directories: one that cannot be listed still
    // gets its browsing line. The empty argument stays empty and does not turn into the working
    // directory.
    EXPECT_EQ(run.out, WalkOutput(starts, starts) + NoDuplicatesOutput(1));
    EXPECT_EQ(run.err, "Error: Cannot list directory '" + Path("missing") +
                           "' (error 2: No such file or directory)\n"
                           "Error: Cannot list directory '" + Path("file") + "' (error 20: Not a directory)\n"
                           "Error: Cannot list directory '' (error 2: No such file or directory)\n");
    EXPECT_EQ(run.status, EXIT_START_UNLISTED);
}

// The error lines name files by their own bytes too, here a Latin-1 name in the C locale.
TEST_F(WalkTest, UnreadableFilesAndDirectoriesAreNamedAndLeftOut) {
    // All three files have the same content, so reading a locked one would produce a duplicate;
    // only this one is counted.
    WriteFile("d/readable", "same");
    WriteFile("d/locked\xe9", "same");
    WriteFile("d/closed/inside", "same");
    chmod(Path("d/locked\xe9").c_str(), 0);
    chmod(Path("d/closed").c_str(), 0);
    OpenToEveryone();
    // Mode 0 does not stop root, so the run has to give up its privileges for the errors to
    // appear.
    const SorvaneRun run = RunSorvane({Path("d")}, {.unprivileged = true, .env = {"LANG=C"}});
    EXPECT_EQ(run.out, WalkOutput({Path("d")}, {Path("d"), Path("d/closed")}) + NoDuplicatesOutput(1));
    EXPECT_EQ(run.err, "Error: Cannot open file '" + Path("d/locked\xe9") + "' (error 13: Permission denied)\n"
                       "Error: Cannot list directory '" + Path("d/closed") + "' (error 13: Permission denied)\n");
    EXPECT_EQ(run.status, 0);
}

TEST_F(WalkTest, OneTrailingSeparatorIsDropped) {
    WriteFile("d/f", "f");
    const SorvaneRun once = RunSorvane({Path("d") + "/"});
    EXPECT_EQ(once.out, WalkOutput({Path("d")}, {Path("d")}) + NoDuplicatesOutput(1));
    // Only one separator goes, so "d//" becomes "d/", and that is the form printed.
    const SorvaneRun twice = RunSorvane({Path("d") + "//"});
    EXPECT_EQ(twice.out, WalkOutput({Path("d") + "/"}, {Path("d") + "/"}) + NoDuplicatesOutput(1));
    // A lone "/" is kept, since without it nothing would name the root.
    EXPECT_EQ(TrimTrailingSeparator("/"), "/");
    EXPECT_EQ(TrimTrailingSeparator("//"), "/");
    EXPECT_EQ(TrimTrailingSeparator(""), "");
}

// Latin-1, UTF-8, bytes valid in no encoding, a UTF-8 private-use character and a literal
// backslash, in file names, directory names, arguments and the working directory.
TEST_F(WalkTest, NamesInAnyEncodingAreFoundPrintedAndOpenedAsTheirOwnBytes) {
    // The bytes e9 and e0 are letters in Latin-1, but as placed here they do not form valid UTF-8.
    const std::string latin1Dir = "d\xe9j\xe0";
    const std::vector<std::string> names{"caf\xe9.txt", "caf\xc3\xa9.txt", "\xff\xfe\x80", "a\\b",
                                         "\xef\x9e\x80pua"};
    // The sizes run from 1 to 5 bytes and the inner file has 6, so nothing is a duplicate and 6
    // files are found in all.
    for (size_t i = 0; i < names.size(); ++i) WriteFile(latin1Dir + "/" + names[i], std::string(i + 1, 'x'));
    WriteFile(latin1Dir + "/sub\xe9/inner", "inner!");
    for (const char* locale : {"LANG=C", "LANG=C.UTF-8"}) {
        SCOPED_TRACE(locale);
        const std::string start = Path(latin1Dir);
        // Each locale gets two runs: one names the directory as an argument, the other gives no
        // argument and starts inside it. Both must print the same full path, byte for byte.
        for (const RunOptions& options : {RunOptions{.env = {locale}}, RunOptions{.cwd = start, .env = {locale}}}) {
            const std::vector<std::string> args = options.cwd.empty() ? std::vector<std::string>{start}
                                                                      : std::vector<std::string>{};
            const SorvaneRun run = RunSorvane(args, options);
            EXPECT_EQ(run.err, "");
            EXPECT_EQ(run.out.substr(0, WalkOutput({start}, {start, start + "/sub\xe9"}).size()),
                      WalkOutput({start}, {start, start + "/sub\xe9"}));
            EXPECT_NE(run.out.find("Found: 6 files\n"), std::string::npos);
        }
    }
}

// Nothing was searched under a starting directory that could not be listed: whatever else the
// run did, its status says so, below the statuses that say more.
TEST_F(WalkTest, AStartingDirectoryThatCannotBeListedFailsTheRun) {
    const struct {
        const char* name;
        std::vector<std::string> starts;
        std::string input;
        bool unprivileged;
        int status;
    } cases[] = {
        {"missing alone", {"missing"}, "", false, EXIT_START_UNLISTED},
        {"missing, answered n", {"d", "missing"}, "n\n", false, EXIT_START_UNLISTED},
        {"missing, answered y", {"missing", "d"}, "y\n", false, EXIT_START_UNLISTED},
        {"missing, no answer", {"d", "missing"}, "", false, EXIT_START_UNLISTED},
        {"locked", {"d", "locked"}, "n\n", true, EXIT_START_UNLISTED},
        {"all listed, locked below", {"d"}, "n\n", true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An earlier case may have removed the copy and has closed directories, so each case
        // starts from a new tree.
        FreshTree();
        const Duplicated pair = WriteDuplicated("d/kept", {"d/s/copy"}, "same");
        WriteFile("d/shut/inside", "x");
        WriteFile("locked/inside", "x");
        chmod(Path("locked").c_str(), 0);
        // This directory lies below a starting directory: failing to list it leaves the status at
        // 0, as the last case shows, unlike the locked starting directory above.
        chmod(Path("d/shut").c_str(), 0);
        OpenToEveryone();
        std::vector<std::string> starts;
        for (const std::string& start : c.starts) starts.push_back(Path(start));
        const SorvaneRun run = RunSorvane(starts, {.input = c.input, .unprivileged = c.unprivileged});
        EXPECT_EQ(run.status, c.status) << run.err;
        // The copy goes only in the case answered y; "n" and an input that ends without an answer
        // both leave it.
        EXPECT_EQ(Exists(pair.copy()), c.input != "y\n");
        EXPECT_TRUE(Exists(pair.kept));
    }
    // A yes that leaves a duplicate in place says that, the more pressing news.
    FreshTree();
    const Duplicated pair = WriteDuplicated("d/kept", {"d/s/copy"}, "same");
    SorvaneProcess process = StartSorvane({Path("d"), Path("missing")});
    // The question shows that the duplicate has already been found. If the kept file were unlinked
    // earlier, the walk could miss it and there would be no pair to ask about.
    ASSERT_TRUE(WaitForOutput(process, QUESTION));
    unlink(Path(pair.kept).c_str());
    SendInput(process, "y\n");
    // The missing start would give EXIT_START_UNLISTED by itself; the duplicate left in place
    // takes precedence.
    EXPECT_EQ(FinishSorvane(process).status, EXIT_DUPLICATES_LEFT);
    EXPECT_TRUE(Exists(pair.copy()));
}

// There are no options: an argument that looks like one is a directory like any other, and the
// error line for one that names nothing says that there are none.
TEST_F(WalkTest, ArgumentsThatLookLikeOptionsAreDirectories) {
    WriteDuplicated("-r/kept", {"-r/s/copy"}, "same");
    WriteFile("-file", "x");
    // The note follows only when the argument begins with a dash and names nothing. "-file" exists
    // but is no directory, and "missing" has no dash, so both get the plain error line.
    const std::string none = " (error 2: No such file or directory). sorvane takes no options: every argument is a "
                             "directory to search; see man sorvane.\n";
    const struct {
        std::vector<std::string> args;
        std::string err;
        int status;
    } cases[] = {
        {{"--help"}, "Error: Cannot list directory '--help'" + none, EXIT_START_UNLISTED},
        {{"-h", "-"}, "Error: Cannot list directory '-h'" + none + "Error: Cannot list directory '-'" + none,
         EXIT_START_UNLISTED},
        {{"-r"}, "", 0},
        {{"-file"}, "Error: Cannot list directory '-file' (error 20: Not a directory)\n", EXIT_START_UNLISTED},
        {{"missing"}, "Error: Cannot list directory 'missing' (error 2: No such file or directory)\n",
         EXIT_START_UNLISTED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        // Running inside the tree lets the arguments stay relative; a full path would start with a
        // slash and not look like an option. The answer n keeps the "-r" pair for the run after
        // the loop.
        const SorvaneRun run = RunSorvane(c.args, {.input = "n\n", .cwd = root});
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.status, c.status);
    }
    const SorvaneRun walked = RunSorvane({"-r"}, {.input = "y\n", .cwd = root});
    // The copy is 4 bytes long, less than a kbyte, so the total shows 0 kbytes for 1 file.
    EXPECT_EQ(walked.out, WalkOutput({"-r"}, {"-r", "-r/s"}) +
                              ReportOutput(2, {"1: -r/s/copy [4]  (-r/kept)"}, "0 kbytes in 1 files") + QUESTION);
    EXPECT_FALSE(Exists("-r/s/copy"));
    EXPECT_TRUE(Exists("-r/kept"));
}

TEST_F(WalkTest, TheRootIsJoinedToItsEntriesWithOneSeparator) {
    // A separator is added only where the directory does not already end in one.
    EXPECT_EQ(JoinPath("/", "etc"), "/etc");
    EXPECT_EQ(JoinPath("/etc", "hosts"), "/etc/hosts");
    EXPECT_EQ(JoinPath("d/", "f"), "d/f");  // what "d//" keeps of its separators
    EXPECT_EQ(JoinPath("d", "f"), "d/f");

    // A whole machine is too much to walk in a test: the run ends once the walk is a level
    // below the root's subdirectories.
    SorvaneProcess process = StartSorvane({"/"});
    const bool deepEnough = WaitForOutput(process, "\nBrowsing: /etc/", 120);
    // The process is stopped and collected before any assertion, so that a failed wait does not
    // leave it walking the machine. Its exit status is not checked, as the signal ends it.
    kill(process.pid, SIGTERM);
    const SorvaneRun run = FinishSorvane(process);
    ASSERT_TRUE(deepEnough) << run.out.substr(0, 2000);
    // rfind with position 0 can match only at the very start, so this tests a prefix: the root is
    // printed as "/", and its first subdirectory follows with a single slash.
    EXPECT_EQ(run.out.rfind("directories: \n/\n\nBrowsing: /\nBrowsing: /", 0), 0u);
    EXPECT_NE(run.out.find("\nBrowsing: /etc\n"), std::string::npos);
    EXPECT_EQ(run.out.find("//"), std::string::npos);
    EXPECT_EQ(run.err.find("//"), std::string::npos) << run.err.substr(0, 2000);
}

}  // namespace
