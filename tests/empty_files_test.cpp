// Files whose size reads 0: only those that a read finds empty are copies of each other.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/expected_output.h"
#include "tests/run_sorvane.h"
#include "tests/temp_tree.h"

namespace {

// The kernel's random-number settings: files of size 0 that all hold a few bytes, some of them
// the same bytes ("256\n"), and none of them writable by the run.
constexpr const char* PSEUDO_FILES = "/proc/sys/kernel/random";

class EmptyFilesTest : public TempTreeTest {};

TEST_F(EmptyFilesTest, PseudoFilesOfSizeZeroHoldingBytesAreNamedAndNeverPaired) {
    const std::vector<std::string> pseudo = ListingOrderOf(PSEUDO_FILES);
    if (pseudo.size() < 2) GTEST_SKIP() << PSEUDO_FILES << " is not there to read";
    WriteFile("d/empty0", "");
    WriteFile("d/empty1", "");
    const std::vector<std::string> starts{Path("d"), PSEUDO_FILES};
    const std::vector<std::string> found = ListingOrder("d");

    const SorvaneRun run = RunSorvane(starts, {.input = "n\n"});
    EXPECT_EQ(run.out, WalkOutput(starts, starts) +
                           ReportOutput(2 + pseudo.size(),
                                        {"1: " + Path("d/" + found[1]) + " [0]  (" + Path("d/" + found[0]) + ")"},
                                        "0 kbytes in 1 files") +
                           QUESTION);
    // A pseudo file's inode may be made afresh between the walk and the reading, which is a
    // change too; either way each is named once and left out.
    std::map<std::string, int> named;
    for (size_t at = 0, end; at < run.err.size(); at = end + 1) {
        end = run.err.find('\n', at);
        const std::string line = run.err.substr(at, end - at);
        bool known = line == "Warning: 1 of the listed duplicates is an empty file: removing it frees no space, only "
                             "its name";
        for (const std::string& name : pseudo) {
            const std::string path = std::string(PSEUDO_FILES) + "/" + name;
            if (line == "Warning: '" + path + "' holds bytes although its size reads 0, so its content cannot be "
                                              "compared; it is left out" ||
                line == "Error: '" + path + "' changed while it was being compared; it is left out") {
                ++named[name];
                known = true;
            }
        }
        EXPECT_TRUE(known) << line;
    }
    for (const std::string& name : pseudo) EXPECT_EQ(named[name], 1) << name;
    EXPECT_EQ(run.status, 0);
}

}  // namespace
