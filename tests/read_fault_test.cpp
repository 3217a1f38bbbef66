// A file that fails a read, or that another program rewrites between two of its reads, while
// it is compared: on the group's own thread, and on the threads that compare large files in
// memory range by range. The fault layer fails or precedes one read of one file
// (SORVANE_READ_*), so that the moment is the same in every run, whichever thread reads.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "base/compare_contents.h"
#include "base/recorded_file.h"
#include "tests/expected_output.h"
#include "tests/page_cache.h"
#include "tests/run_sorvane.h"
#include "tests/temp_tree.h"

namespace {

class ReadFaultTest : public TempTreeTest {
protected:
    // A file of `size` bytes that takes no room on the disk, but for its first bytes.
    void WriteSparse(const std::string& relative, uint64_t size) {
        WriteSparseFile(relative, size);
        const int fd = open(Path(relative).c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, "first bytes", 11, 0), 11);
        close(fd);
    }
};

// Three chunks and a little: read on the group's thread alone. Large enough for ranges: the
// group's thread reads what comes before them, RANGES_AFTER / READ_CHUNK_SIZE reads of each
// file, and every later read is made on a range's thread. Reads are counted from the end of
// the first chunk, which only the comparison reads past: the hashing pass reads b's first
// bytes only when the system let them go from memory before the walk.
constexpr uint64_t SMALL = 3 * READ_CHUNK_SIZE + 100;
constexpr uint64_t LARGE = RANGES_AFTER + 2 * RANGE_AT_LEAST + 12345;
constexpr unsigned long PAST_THE_FIRST_CHUNK = 1;
constexpr unsigned long ON_A_RANGE_THREAD = RANGES_AFTER / READ_CHUNK_SIZE + 4;

// d/a, d/s/b and d/s/c are alike; b fails or changes at its first read past its first chunk,
// once the bytes of that chunk were found alike, or at a read of a range: it is named and left
// out, and only c is a duplicate of a.
TEST_F(ReadFaultTest, AFileThatFailsOrChangesWhileItIsComparedIsLeftOut) {
    const struct {
        const char* name;
        uint64_t size;
        unsigned long at;  // which read of b
        const char* does;
        const char* err;   // with %s for b's path
    } cases[] = {
        {"rewritten, one thread", SMALL, PAST_THE_FIRST_CHUNK, "rewrite", "Error: '%s' changed while it was being compared; it is left out\n"},
        {"rewritten, by ranges", LARGE, ON_A_RANGE_THREAD, "rewrite",
         "Error: '%s' changed while it was being compared; it is left out\n"},
        {"read fails, one thread", SMALL, PAST_THE_FIRST_CHUNK, "EIO",
         "Error: Cannot read '%s'; it is left out (error 5: Input/output error)\n"},
        {"read fails, by ranges", LARGE, ON_A_RANGE_THREAD, "EIO",
         "Error: Cannot read '%s'; it is left out (error 5: Input/output error)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FreshTree();
        for (const char* name : {"d/a", "d/s/b", "d/s/c"}) WriteSparse(name, c.size);
        const SorvaneRun run = RunSorvane(
            {Path("d")}, {.input = "n\n",
                          .env = {"SORVANE_FAULT_THREADS=1", "SORVANE_READ_VICTIM=" + Path("d/s/b"),
                                  "SORVANE_READ_AT=" + std::to_string(c.at), std::string("SORVANE_READ_DOES=") + c.does,
                                  "SORVANE_READ_FROM=" + std::to_string(READ_CHUNK_SIZE)},
                          .command = {SORVANE_FAULTY_BINARY}});
        EXPECT_EQ(run.out, WalkOutput({Path("d")}, {Path("d"), Path("d/s")}) +
                               ReportOutput(3,
                                            {"1: " + Path("d/s/c") + " [" + std::to_string(c.size) + "]  (" +
                                             Path("d/a") + ")"},
                                            std::to_string(c.size >> 10) + " kbytes in 1 files") +
                               QUESTION);
        std::string err = c.err;
        err.replace(err.find("%s"), 2, Path("d/s/b"));
        EXPECT_EQ(run.err, err);
        EXPECT_EQ(run.status, 0);
    }
}

// d/a, d/s/b and d/s/c are alike and small, and b is not in memory, so that the walk leaves
// its first bytes to the hashing pass. Rewritten just before that pass reads them, b hashes
// unlike a and c: nothing will compare it again, and only the look at its status once it was
// read can tell that the hash is of bytes it no longer holds. It is named and left out.
TEST_F(ReadFaultTest, AFileRewrittenAsItsFirstBytesAreHashedIsNamed) {
    const std::string content(100, 'h');
    for (const char* name : {"d/a", "d/s/b", "d/s/c"}) WriteFile(name, content);
    if (!CacheCanTell(Path("d/s/b"))) GTEST_SKIP() << "this system cannot tell what it holds in memory";
    if (!TakeOutOfMemory(Path("d/s/b"))) GTEST_SKIP() << "the system keeps the file in memory";
    const SorvaneRun run = RunSorvane(
        {Path("d")}, {.input = "n\n",
                      .env = {"SORVANE_READ_VICTIM=" + Path("d/s/b"), "SORVANE_READ_AT=1", "SORVANE_READ_DOES=rewrite"},
                      .command = {SORVANE_FAULTY_BINARY}});
    EXPECT_EQ(run.out, WalkOutput({Path("d")}, {Path("d"), Path("d/s")}) +
                           ReportOutput(3, {"1: " + Path("d/s/c") + " [100]  (" + Path("d/a") + ")"}, "0 kbytes in 1 files") +
                           QUESTION);
    EXPECT_EQ(run.err, "Error: '" + Path("d/s/b") + "' changed while it was being compared; it is left out\n");
    EXPECT_EQ(run.status, 0);
}

}  // namespace
