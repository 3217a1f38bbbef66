// A file is located by its path and then opened again, for reading, through the handle that
// located it: on Linux through /proc/thread-self/fd, which in a container or a chroot is
// whatever its maker put there, and can be changed while a run compares. Here the fault layer
// leads such reopens of one file to another (SORVANE_REOPEN_*), as such a /proc would: what
// opens there must never be read as the file that was found.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "tests/expected_output.h"
#include "tests/page_cache.h"
#include "tests/run_sorvane.h"
#include "tests/temp_tree.h"

namespace {

// Large enough that files alike at their start are compared on several threads, range by
// range, when they are in memory.
constexpr uint64_t BIG = uint64_t{64} << 20;

class ReopenTest : public TempTreeTest {
protected:
    // A file of BIG bytes that takes no room on the disk, ending in `last`. It starts with
    // bytes that are not all zero, whose hash is not the one that tells an unread prefix: so
    // that the walk, which hashes the first bytes it finds in memory, leaves no reopen of it
    // to the hashing pass then.
    void WriteBig(const std::string& relative, const std::string& last) {
        WriteSparseFile(relative, BIG, last);
        const int fd = open(Path(relative).c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, "big", 3, 0), 3);
        close(fd);
    }
};

// Two files of 64 MiB that differ only in their last byte, d/a and d/b, and a small pair that
// a yes removes: each time, one reopen or more of one file opens another. The first reopen of
// d/b is made by the hashing pass when the walk could not read its first bytes from memory,
// otherwise by the comparison's own thread, whose later reopens, when the files are in memory,
// are made on the threads that compare them range by range. The removal reads the small copy
// once more before it goes.
TEST_F(ReopenTest, AFileSwitchedForAnotherAtItsReopenIsNeverPairedNorRemoved) {
    const struct {
        const char* name;
        bool inMemory;
        const char* victim;    // the file whose reopens are led elsewhere
        const char* standIn;   // where they lead
        unsigned long skip;    // reopens of it that still lead to it
        bool removed;          // whether d/s/p goes on the yes, whose reopens alone are led
                               // elsewhere when it does not
    } cases[] = {
        {"first reopen, from the disk", false, "d/b", "d/a", 0, true},
        {"first reopen, in memory", true, "d/b", "d/a", 0, true},
        {"the range threads' reopens only", true, "d/b", "d/a", 1, true},
        {"the removal's reopen of the copy", true, "d/s/p", "outside/p", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FreshTree();
        WriteBig("d/a", "x");
        WriteBig("d/b", "y");
        WriteDuplicated("d/p", {"d/s/p"}, "small pair");
        WriteFile("outside/p", "small pair");  // the same bytes as the copy, another file
        if (!CacheCanTell(Path("d/a"))) GTEST_SKIP() << "this system cannot tell what it holds in memory";
        for (const char* name : {"d/a", "d/b"}) {
            if (c.inMemory) {
                if (!BringIntoMemory(Path(name))) GTEST_SKIP() << "the system does not hold 128 MiB of files in memory";
            } else {
                ASSERT_TRUE(TakeOutOfMemory(Path(name)));
            }
        }
        const SorvaneRun run = RunSorvane(
            {Path("d")}, {.input = "y\n",
                          .env = {"SORVANE_FAULT_THREADS=1", "SORVANE_REOPEN_VICTIM=" + Path(c.victim),
                                  "SORVANE_REOPEN_STAND_IN=" + Path(c.standIn),
                                  "SORVANE_REOPEN_SKIP=" + std::to_string(c.skip),
                                  std::string("SORVANE_REOPEN_AFTER_ANSWER=") + (c.removed ? "0" : "1")},
                          .command = {SORVANE_FAULTY_BINARY}});
        EXPECT_EQ(run.out, WalkOutput({Path("d")}, {Path("d"), Path("d/s")}) +
                               ReportOutput(4, {"1: " + Path("d/s/p") + " [10]  (" + Path("d/p") + ")"},
                                            "0 kbytes in 1 files") +
                               QUESTION);
        if (c.removed) {
            EXPECT_EQ(run.err, "Error: '" + Path(c.victim) + "' is no longer the file that was found there; it is "
                               "left out\n" + RemovalSummary(1, 0));
        } else {
            EXPECT_EQ(run.err, "Error: '" + Path(c.victim) + "' is left in place: it or '" + Path("d/p") +
                                   "' changed after they were compared\n" + RemovalSummary(0, 1));
        }
        EXPECT_EQ(run.status, c.removed ? 0 : 1);
        EXPECT_EQ(ReadFile("d/a").back(), 'x');
        EXPECT_EQ(ReadFile("d/b").back(), 'y');
        EXPECT_EQ(Exists("d/s/p"), !c.removed);
        EXPECT_TRUE(Exists("d/p"));
    }
}

}  // namespace
