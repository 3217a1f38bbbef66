// The removal against hostile and unusual set-ups: views of a tree, rewrites that restore the
// times, stop signals, a lost report and a full file system. After every yes, every content is
// still there.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <random>
#include <regex>
#include <cstdio>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "tests/expected_output.h"
#include "tests/removal_safety_fixture.h"
#include "tests/run_sorvane.h"
#include "tests/temp_tree.h"

namespace {

size_t CountOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// mergerfs pools disks, bindfs mirrors a directory, an overlay shows its lower directory: each
// shows the real disk's files under paths and identities of its own. Given with the real
// directory, in either order, every file looks like a copy of itself.
TEST_F(RemovalSafetyTest, AViewOfADirectoryGivenWithItRemovesNothing) {
    const struct {
        const char* name;
        std::string command;  // mounts "disk" on "view"
    } views[] = {
        {"mergerfs", std::string(MERGERFS) + " {disk} {view}"},
        {"bindfs", "bindfs {disk} {view}"},
        {"overlay", "mount -t overlay overlay -o lowerdir={disk},upperdir={upper},workdir={work} {view}"},
    };
    std::string missing;
    int tried = 0;
    for (const auto& view : views) {
        for (bool viewFirst : {true, false}) {
            SCOPED_TRACE(std::string(view.name) + (viewFirst ? ", view first" : ", disk first"));
            FreshTree();
            WriteFile("disk/a", "alpha");
            WriteFile("disk/sub/b", "bravo");
            WriteFile("disk/sub/c", "charlie");
            for (const char* dir : {"view", "upper", "work"}) MakeDir(dir);
            std::string command = view.command;
            for (const char* name : {"disk", "view", "upper", "work"}) {
                const std::string field = std::string("{") + name + "}";
                const size_t at = command.find(field);
                if (at != std::string::npos) command.replace(at, field.size(), Path(name));
            }
            // A view that cannot be mounted here leaves the others to be tried.
            if (!Mount(command)) {
                missing += std::string(missing.empty() ? "" : ", ") + view.name;
                continue;
            }
            ++tried;
            Mounted("view");
            const std::multiset<std::string> before = ContentsUnder("disk");
            const std::vector<std::string> order =
                viewFirst ? std::vector<std::string>{Path("view"), Path("disk")}
                          : std::vector<std::string>{Path("disk"), Path("view")};
            const SorvaneRun run = RunSorvane(order, {.input = "y\n"});
            EXPECT_NE(run.out.find("Total: 0 kbytes in 3 files"), std::string::npos) << run.out;
            EXPECT_EQ(CountOf(run.err, "can show one file under two names, so they cannot be proven to be two copies"),
                      3u) << run.err;
            EXPECT_NE(run.err.find(RemovalSummary(0, 3)), std::string::npos);
            EXPECT_EQ(run.status, 1);
            umount2(Path("view").c_str(), MNT_DETACH);
            EXPECT_EQ(ContentsUnder("disk"), before);
        }
    }
    if (tried == 0) GTEST_SKIP() << missing << " need root and their packages";
    if (!missing.empty()) std::printf("not tried here, for want of root or a package: %s\n", missing.c_str());
}

// Two file systems that hold only their own files are still deduplicated.
TEST_F(RemovalSafetyTest, CopiesOnTwoPlainFileSystemsAreRemoved) {
    MakeDir("one");
    MakeDir("two");
    if (!Mount("mount -t tmpfs tmpfs " + Path("one")) || (Mounted("one"), !Mount("mount -t tmpfs tmpfs " + Path("two")))) {
        GTEST_SKIP() << "mounting needs root";
    }
    Mounted("two");
    WriteFile("one/photo", "the photo");
    WriteFile("two/photo", "the photo");
    const SorvaneRun run = RunSorvane({Path("one"), Path("two")}, {.input = "y\n"});
    EXPECT_TRUE(Exists("one/photo"));
    if (TestedOnPosixAlone()) {
        // Without a way to ask what a file system is, any of them could be a view.
        EXPECT_EQ(run.err, "Error: '" + Path("two/photo") + "' is left in place: it and '" + Path("one/photo") +
                               "' are on different file systems, and an unknown file system can show one file "
                               "under two names, so they cannot be proven to be two copies\n" + RemovalSummary(0, 1));
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(Exists("two/photo"));
        return;
    }
    EXPECT_EQ(run.err, RemovalSummary(1, 0));
    EXPECT_EQ(run.status, 0);
    EXPECT_FALSE(Exists("two/photo"));
}

// A rewrite that sets the modification time back is seen in the status-change time; a rewrite
// within the same tick as the walk is caught by comparing the bytes again.
TEST_F(RemovalSafetyTest, RewritesThatRestoreTheTimesAreCaught) {
    const struct {
        const char* name;
        const char* rewritten;  // relative to d
        const char* content;
        bool removes;
    } cases[] = {
        {"kept file gets other bytes", "kept", "CHANGED", false},
        {"duplicate gets other bytes", "s/copy", "CHANGED", false},
        {"kept file gets the same bytes", "kept", "content", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FreshTree();
        WriteDuplicated("d/kept", {"d/s/copy"}, "content");
        SorvaneProcess process = StartSorvane({Path("d")});
        ASSERT_TRUE(WaitForOutput(process, QUESTION, 30));
        const std::string path = Path(std::string("d/") + c.rewritten);
        struct stat before;
        ASSERT_EQ(stat(path.c_str(), &before), 0);
        const int fd = open(path.c_str(), O_WRONLY);
        ASSERT_EQ(pwrite(fd, c.content, 7, 0), 7);
        const timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(futimens(fd, times), 0);
        close(fd);
        const std::set<std::string> contents = DistinctContents();
        SendInput(process, "y\n");
        const SorvaneRun run = FinishSorvane(process);
        EXPECT_EQ(Exists("d/s/copy"), !c.removes);
        EXPECT_EQ(DistinctContents(), contents);
        if (c.removes) {
            EXPECT_EQ(run.err, RemovalSummary(1, 0));
        } else {
            EXPECT_EQ(run.err, "Error: '" + Path("d/s/copy") + "' is left in place: it or '" + Path("d/kept") +
                                   "' changed after they were compared\n" + RemovalSummary(0, 1));
        }
    }
}

// A stop signal at any moment of a long removal: each duplicate is removed or left whole, no
// hidden name is left behind, and the run says how far it got and ends by the signal.
TEST_F(RemovalSafetyTest, StopSignalsDuringARemovalLeaveNothingHalfDone) {
    constexpr int FILES = 1200;
    std::mt19937 random(7);
    int interrupted = 0;
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        FreshTree();
        for (int i = 0; i < FILES; ++i) {
            WriteFile("d/keep/f" + std::to_string(i), "content " + std::to_string(i));
            WriteFile("d/copies/f" + std::to_string(i), "content " + std::to_string(i));
        }
        const std::set<std::string> contents = DistinctContents();
        SorvaneProcess process = StartSorvane({Path("d")});
        ASSERT_TRUE(WaitForOutput(process, QUESTION, 120));
        SendInput(process, "y\n");
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 60000));
        const int signals[] = {SIGINT, SIGTERM, SIGHUP};
        const int sent = signals[round % 3];
        kill(process.pid, sent);
        const SorvaneRun run = FinishSorvane(process);
        EXPECT_EQ(DistinctContents(), contents);
        for (const auto& [path, content] : Contents()) {
            ASSERT_EQ(path.find(".sorvane-removal-"), std::string::npos) << path;
        }
        // A signal that comes before the answer is acted on ends the run at once, with nothing
        // removed and nothing to say; one that comes later lets the removal say how far it got.
        const bool beforeRemoval = run.err.find("Interrupted: ") == std::string::npos &&
                                   Contents().size() == 2 * static_cast<size_t>(FILES);
        if (run.signal != 0) {
            EXPECT_EQ(run.signal, sent);
        }
        if (run.signal != 0 && !beforeRemoval) {
            ++interrupted;
            // Every count in words that are right for it.
            const std::string MANY = "(0|[2-9]|[1-9][0-9]+)", SOME = "(none was|1 was|([2-9]|[1-9][0-9]+) were)";
            EXPECT_TRUE(std::regex_search(
                run.err, std::regex("(^|\n)Warning: Interrupted: (no duplicate was|1 duplicate was|" + MANY +
                                    " duplicates were) removed(, which freed (1 kbyte|" + MANY +
                                    " kbytes) \\([0-9]+\\.[0-9] KiB\\))?; " + SOME +
                                    " left in place and " + SOME + " not tried\n")))
                << run.err;
        }
    }
    EXPECT_GT(interrupted, 0);
}

// Another program holds some duplicates open for writing, writes to some of those while the
// removal runs, and opens others by name again and again to write to them. What it holds is
// left in place and named, and every byte it wrote is in a file that is still there.
TEST_F(RemovalSafetyTest, DuplicatesAnotherProgramWritesAreLeftInPlaceWithWhatItWrote) {
    constexpr int FILES = 800;
    enum Role { HELD = 0, HELD_AND_WRITTEN = 1, OPENED_AND_WRITTEN = 2, UNTOUCHED = 3 };
    std::vector<std::string> paths;
    for (int i = 0; i < FILES; ++i) {
        const Duplicated pair = WriteDuplicated("d/f" + std::to_string(i), {"d/copies/f" + std::to_string(i)},
                                                "content " + std::to_string(i));
        paths.push_back(Path(pair.copy()));
    }
    SorvaneProcess process = StartSorvane({Path("d")});
    ASSERT_TRUE(WaitForOutput(process, QUESTION, 120));
    // Bytes written to each file, and the stop flag, shared with the writing program.
    void* shared = mmap(nullptr, sizeof(std::atomic<int>) * (FILES + 1), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    auto* written = new (shared) std::atomic<int>[FILES + 1]();
    std::atomic<int>& stop = written[FILES];
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t writer = fork();
    if (writer == 0) {
        std::vector<int> held(FILES, -1);
        for (int i = 0; i < FILES; ++i) {
            if (i % 4 == HELD || i % 4 == HELD_AND_WRITTEN) held[i] = open(paths[i].c_str(), O_WRONLY | O_APPEND);
        }
        [[maybe_unused]] ssize_t told = write(ready[1], "r", 1);
        for (unsigned n = 1; !stop; n = n * 1103515245 + 12345) {
            const int i = static_cast<int>(n >> 8) % FILES;
            if (i % 4 == HELD_AND_WRITTEN) {
                if (write(held[i], "+", 1) == 1) ++written[i];
            } else if (i % 4 == OPENED_AND_WRITTEN) {
                const int fd = open(paths[i].c_str(), O_WRONLY | O_APPEND);
                if (fd < 0) continue;
                if (write(fd, "+", 1) == 1) ++written[i];
                close(fd);
            }
        }
        _exit(0);
    }
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    close(ready[1]);
    SendInput(process, "y\n");
    const SorvaneRun run = FinishSorvane(process);
    stop = 1;
    int status = 0;
    waitpid(writer, &status, 0);

    EXPECT_EQ(run.status, 1);
    int removed = 0;
    for (int i = 0; i < FILES; ++i) {
        SCOPED_TRACE(paths[i]);
        const std::string relative = "d/copies/f" + std::to_string(i);
        const std::string content = "content " + std::to_string(i) + std::string(written[i], '+');
        if (!Exists(relative)) {
            ++removed;
            EXPECT_EQ(written[i], 0) << "bytes written to a removed file";
            EXPECT_TRUE(i % 4 == OPENED_AND_WRITTEN || i % 4 == UNTOUCHED);
            continue;
        }
        EXPECT_EQ(ReadFile(relative), content);
        if (i % 4 == HELD) {
            EXPECT_NE(run.err.find("Error: '" + paths[i] + "' is left in place: it is in use by another program\n"),
                      std::string::npos);
        } else if (i % 4 == HELD_AND_WRITTEN) {
            EXPECT_NE(run.err.find("Error: '" + paths[i] + "' is left in place: it"), std::string::npos);
        }
        EXPECT_NE(i % 4, UNTOUCHED);
    }
    EXPECT_GE(removed, FILES / 4);
    for (const auto& [path, content] : Contents()) ASSERT_EQ(path.find(".sorvane-removal-"), std::string::npos) << path;
    munmap(shared, sizeof(std::atomic<int>) * (FILES + 1));
}

// A report that did not reach standard output is never acted on.
TEST_F(RemovalSafetyTest, AReportThatCouldNotBeWrittenRemovesNothing) {
    const struct {
        const char* name;
        RunOptions options;
        const char* err;
    } cases[] = {
        {"full", {.input = "y\n", .outputPath = "/dev/full"},
         "Error: Cannot write the report to standard output; nothing was removed (error 28: No space left on device)\n"},
        {"closed", {.input = "y\n", .closeOutput = true},
         "Error: Cannot write the report to standard output; nothing was removed (error 9: Bad file descriptor)\n"},
        {"reader gone", {.input = "y\n", .outputReaderGone = true},
         "Error: The report was not read to its end; nothing was removed\n"},
    };
    const Duplicated pair = WriteDuplicated();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SorvaneRun run = RunSorvane({Path("d")}, c.options);
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.status, 3);
        EXPECT_TRUE(Exists(pair.copy()));
    }
    // Without duplicates, the last flush fails the run.
    WriteFile("e/alone", "alone");
    const SorvaneRun run = RunSorvane({Path("e")}, {.outputPath = "/dev/full"});
    EXPECT_EQ(run.err, "Error: Cannot write the report to standard output (error 28: No space left on device)\n");
    EXPECT_EQ(run.status, 3);
}

// On a full file system a directory may have no room for the longer name of the rename aside;
// the duplicate is still removed, as unlinking it would be.
TEST_F(RemovalSafetyTest, AFullFileSystemStillRemoves) {
    std::string skip;
    if (!MakeFullDisk([&] {
            WriteFile("fs/d/kept", "content");
            WriteFile("fs/d/copy", "content");
        }, "fs/d", skip)) {
        GTEST_SKIP() << skip;
    }
    const SorvaneRun run = RunSorvane({Path("fs/d")}, {.input = "y\n"});
    if (TestedOnPosixAlone()) {
        // Removed by its name alone, it could be the kept file under a second name on a view.
        EXPECT_EQ(run.err, "Error: '" + Path("fs/d/copy") + "' is left in place: its directory has no room to rename "
                           "it aside before it is removed, and on an unknown file system it and '" +
                           Path("fs/d/kept") + "' may be one file under two names\n" + RemovalSummary(0, 1));
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(Exists("fs/d/copy") && Exists("fs/d/kept"));
        return;
    }
    EXPECT_EQ(run.err, RemovalSummary(1, 0));
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(Exists("fs/d/copy"), Exists("fs/d/kept"));
    EXPECT_EQ(DistinctContents().count("content"), 1u);
}

// Two copies inside one mergerfs pool, on two of its disks: the pool gives a file's name
// aside an identity of its own, so the removal cannot prove it is the compared file. The
// reason says that the view did it, since nothing changed.
TEST_F(RemovalSafetyTest, ACopyInsideAPoolIsLeftForTheViewNotForAChange) {
    if (!CommandWorks("command -v mergerfs")) GTEST_SKIP() << "mergerfs is not installed";
    WriteFile("disk1/kept", "pooled");
    WriteFile("disk2/sub/copy", "pooled");
    MakeDir("pool");
    if (!Mount(std::string(MERGERFS) + " " + Path("disk1") + ":" + Path("disk2") + " " + Path("pool"))) {
        GTEST_SKIP() << "mounting a pool needs root";
    }
    Mounted("pool");
    const SorvaneRun run = RunSorvane({Path("pool")}, {.input = "y\n"});
    ASSERT_NE(run.out.find("1: " + Path("pool/sub/copy") + " [6]  (" + Path("pool/kept") + ")\n"), std::string::npos)
        << run.out;
    const std::string why = TestedOnPosixAlone()
                                ? "it now shows under another identity, on a file system whose kind cannot be told"
                                : "the fuse file system it is on now shows it under another identity";
    EXPECT_EQ(run.err, "Error: '" + Path("pool/sub/copy") + "' is left in place: " + why +
                           ", so it cannot be proven to be the file that was compared\n" + RemovalSummary(0, 1));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(ReadFile("disk2/sub/copy"), "pooled");
    EXPECT_EQ(ReadFile("disk1/kept"), "pooled");
}

// A union whose branches are a directory and its own subdirectory shows one file under two
// paths; on a full disk only the rename aside could tell, and there is no room for it.
TEST_F(RemovalSafetyTest, AFullDiskUnderAUnionKeepsTheOnlyCopy) {
    std::string skip;
    if (!CommandWorks("command -v mergerfs")) GTEST_SKIP() << "mergerfs is not installed";
    if (!MakeFullDisk([&] { WriteFile("fs/b/sub/only", "the only copy"); }, "fs/b/sub", skip)) GTEST_SKIP() << skip;
    for (const char* inodes : {"hybrid-hash", "path-hash", "devino-hash"}) {
        SCOPED_TRACE(inodes);
        MakeDir("pool");
        ASSERT_TRUE(Mount(std::string(MERGERFS) + ",inodecalc=" + std::string(inodes) + " " + Path("fs/b") + ":" +
                          Path("fs/b/sub") + " " + Path("pool")));
        Mounted("pool");
        const SorvaneRun run = RunSorvane({Path("pool")}, {.input = "y\n"});
        EXPECT_NE(run.out.find("1: " + Path("pool/sub/only") + " [13]  (" + Path("pool/only") + ")\n"),
                  std::string::npos) << run.out;
        const std::string kind = TestedOnPosixAlone() ? "an unknown" : "a fuse";
        EXPECT_EQ(run.err, "Error: '" + Path("pool/sub/only") + "' is left in place: its directory has no room to "
                           "rename it aside before it is removed, and on " + kind + " file system it and '" +
                           Path("pool/only") + "' may be one file under two names\n" + RemovalSummary(0, 1));
        EXPECT_EQ(run.status, 1);
        umount2(Path("pool").c_str(), MNT_DETACH);
        mounts.pop_back();
        ASSERT_EQ(ReadFile("fs/b/sub/only"), "the only copy");
    }
}

}  // namespace
