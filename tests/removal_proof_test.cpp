// What the removal proves at the moment it removes: a write that moved no time is found in the
// bytes, a writer that keeps a file mapped keeps its copy in place, and hidden names that
// another user made neither stop the removal nor pass for its own leftovers.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/expected_output.h"
#include "tests/run_sorvane.h"
#include "tests/temp_tree.h"

namespace {

class RemovalProofTest : public TempTreeTest {
protected:
    void TearDown() override {
        if (mounted) umount2(Path("tmpfs").c_str(), MNT_DETACH);
        TempTreeTest::TearDown();
    }
    // "tmpfs" in the tree, a tmpfs of its own, where a page written through a mapping stays
    // dirty for good and so no time ever moves. False where it cannot be mounted.
    bool MountTmpfs() {
        MakeDir("tmpfs");
        if (geteuid() != 0 || mount("tmpfs", Path("tmpfs").c_str(), "tmpfs", 0, "size=1m") != 0) return false;
        mounted = true;
        return true;
    }
    bool mounted = false;
};

// A shared writable mapping of a file, dirtied once, as a program that edits the file in
// place keeps it: later writes through it change the bytes without a system call.
struct Mapping {
    char* bytes = nullptr;
    size_t length = 0;
    Mapping(const std::string& path, size_t size) : length(size) {
        const int fd = open(path.c_str(), O_RDWR);
        if (fd < 0) return;
        void* at = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);  // the mapping holds the file open for writing on its own
        if (at == MAP_FAILED) return;
        bytes = static_cast<char*>(at);
        *static_cast<volatile char*>(bytes) = bytes[0];
    }
    void Close() {
        if (bytes != nullptr) munmap(bytes, length);
        bytes = nullptr;
    }
    ~Mapping() { Close(); }
};

// Either file of a pair, mapped and dirtied before the scan, rewritten through the mapping
// between the report and the answer: never removed as a copy, never costing the other. With the
// mapping closed before the answer, no time tells of the write on a tmpfs, only the bytes, read
// again under the leases; with it still open, the lease is refused, since the mapping may still
// write after any look (where there are no leases, only the bytes it wrote tell). The files are older than the tick of the clock within which a change
// could hide in the times, so that nothing but the bytes themselves can tell.
TEST_F(RemovalProofTest, AFileWrittenThroughAMappingAfterTheReportIsNeverRemovedOrLost) {
    const struct {
        const char* name;
        bool tmpfs;
        bool keptMapped;  // otherwise the copy
        bool closedBeforeAnswer;
    } cases[] = {
        {"tmpfs, copy, closed", true, false, true},
        {"tmpfs, kept file, closed", true, true, true},
        {"tmpfs, copy, still open", true, false, false},
        {"tmpfs, kept file, still open", true, true, false},
        {"own file system, copy, closed", false, false, true},
        {"own file system, kept file, closed", false, true, true},
    };
    const bool tmpfs = MountTmpfs();
    std::vector<std::unique_ptr<Mapping>> mappings;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string dir = std::string(cases[i].tmpfs ? "tmpfs" : "disk") + "/" + std::to_string(i);
        WriteDuplicated(dir + "/d/kept", {dir + "/d/s/copy"}, "content");
        mappings.push_back(std::make_unique<Mapping>(Path(dir + (cases[i].keptMapped ? "/d/kept" : "/d/s/copy")), 7));
        ASSERT_NE(mappings.back()->bytes, nullptr);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        if (c.tmpfs && !tmpfs) continue;
        const std::string dir = std::string(c.tmpfs ? "tmpfs" : "disk") + "/" + std::to_string(i);
        const std::string kept = Path(dir + "/d/kept"), copy = Path(dir + "/d/s/copy");
        Mapping& mapping = *mappings[i];
        SorvaneProcess process = StartSorvane({Path(dir + "/d")});
        ASSERT_TRUE(WaitForOutput(process, QUESTION, 30));
        mapping.bytes[0] = 'C';
        if (c.closedBeforeAnswer) mapping.Close();
        SendInput(process, "y\n");
        const SorvaneRun run = FinishSorvane(process);
        mapping.Close();
        EXPECT_TRUE(Exists(dir + "/d/s/copy"));
        EXPECT_EQ(ReadFile(dir + (c.keptMapped ? "/d/kept" : "/d/s/copy")), "Content");
        EXPECT_EQ(ReadFile(dir + (c.keptMapped ? "/d/s/copy" : "/d/kept")), "content");
        EXPECT_EQ(run.status, 1);
        std::string said;
        // Without leases, a mapping still open is not seen: only the bytes it wrote are.
        if (!c.closedBeforeAnswer && TestedOnPosixAlone() && c.tmpfs) {
            said = "Error: '" + copy + "' is left in place: it or '" + kept + "' changed after they were compared\n";
        } else if (!c.closedBeforeAnswer && !c.keptMapped) {
            said = "Error: '" + copy + "' is left in place: it is in use by another program\n";
        } else if (!c.closedBeforeAnswer) {
            said = "Error: '" + copy + "' is left in place: '" + kept +
                   "', the copy that would stay, is in use by another program\n";
        } else if (c.tmpfs) {
            said = "Error: '" + copy + "' is left in place: it or '" + kept + "' changed after they were compared\n";
        }
        // On a disk the write may have moved the times by now, which an earlier look tells.
        if (said.empty()) {
            EXPECT_NE(run.err.find("Error: '" + copy + "' is left in place: "), std::string::npos) << run.err;
        } else {
            EXPECT_EQ(run.err, said + RemovalSummary(0, 1));
        }
    }
    if (!tmpfs) GTEST_SKIP() << "a tmpfs can be mounted only by root: the cases on one were left out";
}

// Creates `names` in the directory `dir` as the unprivileged user, as another user of the
// machine could; false when that could not be done.
bool CreateAsAnotherUser(const std::string& dir, const std::vector<std::string>& names) {
    const pid_t child = fork();
    if (child == 0) {
        if (setgid(UNPRIVILEGED_GID) != 0 || setuid(UNPRIVILEGED_UID) != 0) _exit(1);
        for (const std::string& name : names) {
            const int fd = open((dir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            if (fd < 0) _exit(1);
            close(fd);
        }
        _exit(0);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// In a directory that all may write to, with the sticky bit, another user takes the hidden
// names a removal could use aside. The duplicate there is still removed, and of the hidden
// names only the one this user owns is called a leftover of an interrupted removal.
TEST_F(RemovalProofTest, AnotherUsersHiddenNamesNeitherBlockTheRemovalNorPassForLeftovers) {
    if (geteuid() != 0) GTEST_SKIP() << "another user's files can be made only by root";
    OpenToEveryone();
    const Duplicated pair = WriteDuplicated("d/kept", {"d/shared/copy"});
    chmod(Path("d").c_str(), 0755);
    chmod(Path("d/shared").c_str(), 01777);
    std::vector<std::string> theirs;
    for (int n = 0; n < 100; ++n) theirs.push_back(".sorvane-removal-" + std::to_string(n));
    ASSERT_TRUE(CreateAsAnotherUser(Path("d/shared"), theirs));
    WriteFile("d/shared/.sorvane-removal-mine", "mine");
    const SorvaneRun run = RunSorvane({Path("d")}, {.input = "y\n"});
    EXPECT_EQ(run.err, "Warning: '" + Path("d/shared/.sorvane-removal-mine") +
                           "' may have been left by an interrupted removal: if so, it holds a duplicate that was "
                           "being removed; rename it to keep it, or remove it\n" + RemovalSummary(1, 0));
    EXPECT_EQ(run.status, 0);
    EXPECT_FALSE(Exists(pair.copy()));
    EXPECT_TRUE(Exists(pair.kept));
    for (const std::string& name : theirs) EXPECT_EQ(ReadFile("d/shared/" + name), "") << name;
    EXPECT_EQ(Contents().size(), 2 + theirs.size());
}

}  // namespace
