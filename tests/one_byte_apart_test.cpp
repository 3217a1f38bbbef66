// Two files of one size whose only difference is a single byte where the reading of them
// turns a corner: the first bytes that are hashed before anything is compared, each chunk
// read, and each range that a thread compares on its own when the files are in memory. A
// slip of one byte at any such edge would make them a pair, and a yes would delete the only
// copy of one of them.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/compare_contents.h"
#include "base/platform/platform.h"
#include "base/recorded_file.h"
#include "tests/expected_output.h"
#include "tests/page_cache.h"
#include "tests/run_sorvane.h"
#include "tests/temp_tree.h"

namespace {

// Where every file of a case holds one byte that is not zero, away from every edge: first
// bytes that are all zero hash to what tells an unread prefix, and would be read again by the
// hashing pass rather than taken from the walk.
constexpr uint64_t MARK_AT = FIRST_BYTES_READ / 2;

class OneByteApartTest : public TempTreeTest {
protected:
    // A file of `size` bytes that takes no room on the disk: zeros, but the mark and `byte`
    // at `at`.
    void WriteSparseWithByte(const std::string& relative, uint64_t size, uint64_t at, char byte) {
        MakeDir("d");
        const int fd = open(Path(relative).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
        ASSERT_EQ(pwrite(fd, "m", 1, static_cast<off_t>(MARK_AT)), 1);
        ASSERT_EQ(pwrite(fd, &byte, 1, static_cast<off_t>(at)), 1);
        close(fd);
    }
};

// Past the bytes read on the group's own thread, two whole ranges and a short last one. The
// rest is so short that every range is the shortest a range may be, whatever the number of
// threads: the edges below are those of the ranges compared.
constexpr uint64_t SIZE = RANGES_AFTER + 2 * RANGE_AT_LEAST + 12345;
static_assert(SIZE - RANGES_AFTER >= RANGES_AT_LEAST, "files of this size are compared by ranges");
static_assert(RANGES_AFTER % READ_CHUNK_SIZE == 0 && RANGE_AT_LEAST % READ_CHUNK_SIZE == 0,
              "ranges begin at the start of a chunk");

TEST_F(OneByteApartTest, FilesThatDifferInOneByteAtAnEdgeOfTheirReadingAreNeverAPair) {
    constexpr uint64_t SECOND_RANGE = RANGES_AFTER + RANGE_AT_LEAST;
    constexpr uint64_t LAST_RANGE = RANGES_AFTER + 2 * RANGE_AT_LEAST;
    const struct {
        const char* edge;
        uint64_t at;
    } edges[] = {
        {"first byte", 0},
        {"last byte of the first bytes hashed", FIRST_BYTES_READ - 1},
        {"first byte past them", FIRST_BYTES_READ},
        {"last byte of the first chunk", READ_CHUNK_SIZE - 1},
        {"first byte of the second chunk", READ_CHUNK_SIZE},
        {"last byte read before the ranges", RANGES_AFTER - 1},
        {"first byte of the first range", RANGES_AFTER},
        {"last byte of a range's first chunk", RANGES_AFTER + READ_CHUNK_SIZE - 1},
        {"first byte of a range's second chunk", RANGES_AFTER + READ_CHUNK_SIZE},
        {"last byte of the first range", SECOND_RANGE - 1},
        {"first byte of the second range", SECOND_RANGE},
        {"last byte of the second range", LAST_RANGE - 1},
        {"first byte of the last, short range", LAST_RANGE},
        {"last byte", SIZE - 1},
    };
    for (const bool inMemory : {false, true}) {
        for (size_t e = 0; e < std::size(edges); ++e) {
            SCOPED_TRACE(std::string(edges[e].edge) + (inMemory ? ", in memory" : ", from the disk"));
            FreshTree();
            // d/c is a copy of either one, in turn: each of the two may be the one found first.
            const char* copied = e % 2 == 0 ? "d/a" : "d/b";
            WriteSparseWithByte("d/a", SIZE, edges[e].at, 'a');
            WriteSparseWithByte("d/b", SIZE, edges[e].at, 'b');
            WriteSparseWithByte("d/c", SIZE, edges[e].at, e % 2 == 0 ? 'a' : 'b');
            if (!CacheCanTell(Path("d/a"))) GTEST_SKIP() << "this system cannot tell what it holds in memory";
            for (const char* name : {"d/a", "d/b", "d/c"}) {
                if (!inMemory) {
                    ASSERT_TRUE(TakeOutOfMemory(Path(name)));
                } else if (!BringIntoMemory(Path(name))) {
                    GTEST_SKIP() << "the system does not hold 27 MiB of files in memory";
                }
            }
            const SorvaneRun run = RunSorvane({Path("d")}, {.input = "n\n"});
            EXPECT_EQ(run.err, "");
            EXPECT_EQ(run.status, 0);
            const std::vector<ReportLine> report = ReportedDuplicates(run.out);
            ASSERT_EQ(report.size(), 1u) << run.out;
            EXPECT_EQ((std::set<std::string>{report[0].duplicate, report[0].kept}),
                      (std::set<std::string>{Path("d/c"), Path(copied)}));
        }
    }
}

}  // namespace
