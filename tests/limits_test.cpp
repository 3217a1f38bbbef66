// The run under limits and hostile input: few descriptors, no threads, crafted hash
// collisions, entries that cannot be examined. The report stays complete and the same.
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "tests/expected_output.h"
#include "tests/run_sorvane.h"
#include "tests/temp_tree.h"

namespace {

class LimitsTest : public TempTreeTest {
protected:
    void TearDown() override {
        if (!mounted.empty()) umount2(mounted.c_str(), MNT_DETACH);
        TempTreeTest::TearDown();
    }
    // Groups of many copies of one size (more than a thread may hold open under a small limit),
    // pairs, and files alone, under `top`.
    void MakeManyDuplicates(const std::string& top = "t") {
        for (int group = 0; group < 12; ++group) {
            for (int copy = 0; copy < 45; ++copy) {
                WriteFile(top + "/g" + std::to_string(group) + "/c" + std::to_string(copy),
                          std::string(100 + group, static_cast<char>('a' + copy % 2)));
            }
        }
        for (int pair = 0; pair < 200; ++pair) {
            WriteFile(top + "/p/a" + std::to_string(pair), "pair " + std::to_string(pair));
            WriteFile(top + "/q/b" + std::to_string(pair), "pair " + std::to_string(pair));
        }
    }
    // Mounts the ext4 image `image` on `dir` (both relative), mounted afresh each time, so
    // that the system holds none of its names in memory. False where it cannot be mounted.
    bool MountAfresh(const std::string& image, const std::string& dir) {
        if (!mounted.empty() && umount2(mounted.c_str(), 0) != 0) return false;
        mounted.clear();
        if (std::system(("mount -o loop " + Path(image) + " " + Path(dir) + " >/dev/null 2>&1").c_str()) != 0) return false;
        mounted = Path(dir);
        return true;
    }
    std::string mounted;
};

TEST_F(LimitsTest, FewDescriptorsOrNoThreadsGiveTheSameReport) {
    MakeManyDuplicates();
    OpenToEveryone();
    const SorvaneRun free = RunSorvane({Path("t")}, {.input = "n\n"});
    ASSERT_EQ(free.err, "");
    ASSERT_NE(free.out.find("Total: 54 kbytes in 716 files\n"), std::string::npos) << free.out.substr(free.out.size() - 200);
    for (rlim_t files : {64, 16, 9}) {
        SCOPED_TRACE(files);
        const SorvaneRun run = RunSorvane({Path("t")}, {.input = "n\n", .limits = {{RLIMIT_NOFILE, files}}});
        EXPECT_EQ(run.out, free.out);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.status, 0);
    }
    if (geteuid() != 0) GTEST_SKIP() << "a process limit binds only an unprivileged user, run by root";
    // One process for the user: not one thread can be started. The leak checker needs one.
    // The user is one of the run's own: a process limit counts every process of its user, and
    // another test's run as the usual unprivileged user would keep this one from starting.
    const RunOptions noThreads = {.input = "n\n",
                                  .unprivileged = true,
                                  .userOfItsOwn = true,
                                  .env = {"ASAN_OPTIONS=detect_leaks=0"},
                                  .limits = {{RLIMIT_NPROC, 1}}};
    const SorvaneRun run = RunSorvane({Path("t")}, noThreads);
    EXPECT_EQ(run.out, free.out);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    // A name the system does not hold in memory cannot be opened without waiting on the disk,
    // which the kernel leaves to a worker thread of its own: the same limit keeps that from
    // starting. A file system mounted afresh holds none of the tree's names.
    MakeDir("cold");
    if (std::system(("truncate -s 32M " + Path("image") + " && mkfs.ext4 -q " + Path("image")).c_str()) != 0 ||
        !MountAfresh("image", "cold")) {
        GTEST_SKIP() << "a file system mounted afresh needs e2fsprogs and a loop device";
    }
    MakeManyDuplicates("cold/t");
    ASSERT_TRUE(MountAfresh("image", "cold"));
    const SorvaneRun coldFree = RunSorvane({Path("cold/t")}, {.input = "n\n"});
    ASSERT_EQ(coldFree.err, "");
    ASSERT_TRUE(MountAfresh("image", "cold"));
    const SorvaneRun cold = RunSorvane({Path("cold/t")}, noThreads);
    EXPECT_EQ(cold.out, coldFree.out);
    EXPECT_EQ(cold.err, "");
    EXPECT_EQ(cold.status, 0);
}

// Files of one size whose content hashes collide: the pairs 00 FF and 01 00 near the end
// hash alike, so 2^9 files differ only there. Only the real copies are duplicates.
TEST_F(LimitsTest, CraftedHashCollisionsAreToldApart) {
    std::mt19937_64 random(3);
    std::string base(200000, '\0');
    for (char& c : base) c = static_cast<char>(random());
    constexpr int FILES = 300;
    for (int i = 0; i < FILES; ++i) {
        std::string content = base;
        for (int bit = 0; bit < 9; ++bit) {
            const bool one = (i >> bit) & 1;
            content[content.size() - 2 * (bit + 1)] = one ? '\x01' : '\x00';
            content[content.size() - 2 * (bit + 1) + 1] = one ? '\x00' : '\xff';
        }
        WriteFile("c/f" + std::to_string(i), content);
        if (i == 17) WriteFile("c/sub/copy", content);
    }
    const SorvaneRun run = RunSorvane({Path("c")}, {.input = "n\n"});
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.out.find("Duplicated files:\n1: " + Path("c/sub/copy") + " [200000]  (" + Path("c/f17") +
                           ")\n\nTotal: 195 kbytes in 1 files\n"), std::string::npos);
}

// A directory that can be listed but not searched: its names are known, nothing else.
TEST_F(LimitsTest, EntriesThatCannotBeExaminedAreNamed) {
    WriteFile("d/r/file", "x");
    MakeDir("d/r/sub");
    chmod(Path("d/r").c_str(), 0444);
    OpenToEveryone();
    const SorvaneRun run = RunSorvane({Path("d")}, {.unprivileged = true});
    EXPECT_EQ(run.out, WalkOutput({Path("d")}, {Path("d"), Path("d/r")}) + NoDuplicatesOutput(0));
    const std::string fileLine = "Error: Cannot open file '" + Path("d/r/file") + "' (error 13: Permission denied)\n";
    const std::string subLine =
        "Error: Cannot examine '" + Path("d/r/sub") + "'; it is left out (error 13: Permission denied)\n";
    EXPECT_TRUE(run.err == fileLine + subLine || run.err == subLine + fileLine) << run.err;
    EXPECT_EQ(run.status, 0);
}

// A hidden name that an interrupted removal left holds a copy that nothing else may hold; a
// user's own file of that name is not one, so the warning must hold either way.
TEST_F(LimitsTest, ANameLeftByAnInterruptedRemovalIsNamed) {
    WriteFile("d/.sorvane-removal-0", "a copy");
    const SorvaneRun run = RunSorvane({Path("d")});
    EXPECT_EQ(run.err, "Warning: '" + Path("d/.sorvane-removal-0") +
                           "' may have been left by an interrupted removal: if so, it holds a duplicate that was "
                           "being removed; rename it to keep it, or remove it\n");
}

}  // namespace
