// The removal against hostile and unusual set-ups: views of a tree, a parent swapped for a
// link, rewrites that restore the times, stop signals, a lost report and a full file system. After every yes, every content is still there.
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
#include "tests/run_sorvane.h"
#include "tests/temp_tree.h"

namespace {

bool CommandWorks(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

size_t CountOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

class RemovalSafetyTest : public TempTreeTest {
protected:
    void TearDown() override {
        for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
        TempTreeTest::TearDown();
    }
    // Runs `command` (with {src} and {dst} as given) to mount `dst`; false when it cannot.
    bool Mount(const std::string& command) {
        if (geteuid() != 0 || !CommandWorks(command)) return false;
        return true;
    }
    void Mounted(const std::string& relative) { mounts.push_back(Path(relative)); }
    // Mounts a small ext4 image on "fs", lets `fill` write the files, then fills the disk and
    // the last block of the directory `full` (under the tree) with hidden names, so that no
    // longer name fits there. False, with the reason in `skip`, where that cannot be done.
    template <typename Fill>
    bool MakeFullDisk(Fill fill, const std::string& full, std::string& skip) {
        const std::string image = Path("image");
        MakeDir("fs");
        if (!CommandWorks("truncate -s 2M " + image + " && mkfs.ext4 -q -m 0 -b 1024 -O ^dir_index " + image) ||
            !Mount("mount -o loop " + image + " " + Path("fs"))) {
            skip = "a loop mount needs root and e2fsprogs";
            return false;
        }
        Mounted("fs");
        fill();
        CommandWorks("dd if=/dev/zero of=" + Path("fs/.filler") + " bs=4k");
        for (int i = 0; i < 100000; ++i) {
            const int fd = open(Path(full + "/.n" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0644);
            if (fd < 0) break;
            close(fd);
        }
        if (rename(Path(full + "/.n0").c_str(), Path(full + "/.sorvane-probe-name").c_str()) == 0 || errno != ENOSPC) {
            skip = "the directory still has room";
            return false;
        }
        return true;
    }
    std::multiset<std::string> ContentsUnder(const std::string& relative) const {
        std::multiset<std::string> found;
        for (const auto& [path, content] : Contents()) {
            if (path.rfind(relative + "/", 0) == 0) found.insert(content);
        }
        return found;
    }
    std::vector<std::string> mounts;
};

// mergerfs pools disks, bindfs mirrors a directory, an overlay shows its lower directory: each
// shows the real disk's files under paths and identities of its own. Given with the real
// directory, in either order, every file looks like a copy of itself.
TEST_F(RemovalSafetyTest, AViewOfADirectoryGivenWithItRemovesNothing) {
    const struct {
        const char* name;
        const char* command;  // mounts "disk" on "view"
    } views[] = {
        {"mergerfs", "mergerfs -o cache.files=off {disk} {view}"},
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
                                    " duplicates were) removed(, which freed (1 kbyte|" + MANY + " kbytes))?; " + SOME +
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

// True once some process holds `path` open (a Windows program under Wine holds a descriptor
// of its own for each file it has open).
bool SomeProcessHasOpen(const std::string& path) {
    DIR* processes = opendir("/proc");
    if (processes == nullptr) return false;
    bool found = false;
    while (const dirent* process = readdir(processes)) {
        const std::string fds = std::string("/proc/") + process->d_name + "/fd";
        DIR* listing = opendir(fds.c_str());
        if (listing == nullptr) continue;
        while (const dirent* fd = readdir(listing)) {
            char target[4096];
            const ssize_t length = readlink((fds + "/" + fd->d_name).c_str(), target, sizeof target);
            if (length > 0 && std::string(target, static_cast<size_t>(length)) == path) found = true;
        }
        closedir(listing);
    }
    closedir(processes);
    return found;
}

// On Windows a program that holds a duplicate open for writing keeps it: the removal's handle
// shares no write access, so the system refuses it. The holder is Wine's cmd, its output
// redirected to the duplicate while it waits for a line on its standard input.
TEST_F(RemovalSafetyTest, OnWindowsADuplicateOpenForWritingIsLeftInPlace) {
    const char* programs[] = {SORVANE_WINDOWS_X86_64, SORVANE_WINDOWS_I686};
    if (*programs[0] == '\0' && *programs[1] == '\0') GTEST_SKIP() << "this build has no Windows programs";
    auto windowsPath = [](std::string path) {
        for (char& c : path) c = c == '/' ? '\\' : c;
        return "Z:" + path;
    };
    for (const char* program : programs) {
        if (*program == '\0') continue;
        SCOPED_TRACE(program);
        FreshTree();
        for (int i = 0; i < 3; ++i) {
            WriteDuplicated("d/f" + std::to_string(i), {"d/copies/f" + std::to_string(i)}, "content " + std::to_string(i));
        }
        SorvaneProcess process = StartSorvane(
            {windowsPath(Path("d"))}, {.command = {"env", "LC_ALL=C.UTF-8", "WINEDEBUG=-all", "wine", program}});
        ASSERT_TRUE(WaitForOutput(process, QUESTION, 120));
        int line[2];
        ASSERT_EQ(pipe(line), 0);
        const pid_t holder = fork();
        if (holder == 0) {
            dup2(line[0], STDIN_FILENO);
            close(line[0]);
            close(line[1]);
            const std::string command = "set /p x=>>" + windowsPath(Path("d/copies/f0"));
            execlp("env", "env", "LC_ALL=C.UTF-8", "WINEDEBUG=-all", "wine", "cmd", "/c", command.c_str(), nullptr);
            _exit(127);
        }
        close(line[0]);
        bool held = false;
        for (int wait = 0; wait < 300 && !(held = SomeProcessHasOpen(Path("d/copies/f0"))); ++wait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        SendInput(process, "y\n");
        const SorvaneRun run = FinishSorvane(process);
        close(line[1]);
        int status = 0;
        waitpid(holder, &status, 0);
        ASSERT_TRUE(held) << "the holder never opened the file";
        EXPECT_EQ(run.err, "Error: '" + windowsPath(Path("d/copies/f0")) +
                               "' is left in place: it is in use by another program\n" + RemovalSummary(2, 1));
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(ReadFile("d/copies/f0"), "content 0");
        EXPECT_FALSE(Exists("d/copies/f1"));
        EXPECT_FALSE(Exists("d/copies/f2"));
    }
}

// A report that did not reach standard output is never acted on.
TEST_F(RemovalSafetyTest, AReportThatCouldNotBeWrittenRemovesNothing) {
    const struct {
        const char* name;
        RunOptions options;
        const char* err;
    } cases[] = {
        {"full", {.input = "y\n", .outputPath = "/dev/full"}, "(error 28: No space left on device)"},
        {"closed", {.input = "y\n", .closeOutput = true}, "(error 9: Bad file descriptor)"},
        {"reader gone", {.input = "y\n", .outputReaderGone = true}, "(error 32: Broken pipe)"},
    };
    const Duplicated pair = WriteDuplicated();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SorvaneRun run = RunSorvane({Path("d")}, c.options);
        EXPECT_EQ(run.err, std::string("Error: Cannot write the report to standard output; nothing was removed ") +
                               c.err + "\n");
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

// A union whose branches are a directory and its own subdirectory shows one file under two
// paths; on a full disk only the rename aside could tell, and there is no room for it.
TEST_F(RemovalSafetyTest, AFullDiskUnderAUnionKeepsTheOnlyCopy) {
    std::string skip;
    if (!CommandWorks("command -v mergerfs")) GTEST_SKIP() << "mergerfs is not installed";
    if (!MakeFullDisk([&] { WriteFile("fs/b/sub/only", "the only copy"); }, "fs/b/sub", skip)) GTEST_SKIP() << skip;
    for (const char* inodes : {"hybrid-hash", "path-hash", "devino-hash"}) {
        SCOPED_TRACE(inodes);
        MakeDir("pool");
        ASSERT_TRUE(Mount("mergerfs -o cache.files=off,inodecalc=" + std::string(inodes) + " " + Path("fs/b") + ":" +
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
