// A walk whose listings wait on the file system lists on more threads than there are
// processors, and reads the first bytes of size twins that are not in memory as it lists;
// it reports exactly what a walk that does not wait reports: sorvane and sorvane_slow_listing
// (every listing first asleep for a moment) run on the same tree.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/run_sorvane.h"
#include "tests/temp_tree.h"

namespace {

// The first processor this test may run on, for runs held to one.
std::string FirstProcessor() {
    cpu_set_t cpus;
    if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) return "0";
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &cpus)) return std::to_string(cpu);
    }
    return "0";
}

class WideWalkTest : public TempTreeTest {
protected:
    // Directories enough that many listings wait at once, two levels of them, with copies
    // across them, hidden entries, links, empty and unreadable-to-nobody-else files.
    void WriteWideTree() {
        for (int i = 0; i < 60; ++i) {
            const std::string dir = "d/s" + std::to_string(i);
            WriteFile(dir + "/copy", "content " + std::to_string(i % 7));
            WriteFile(dir + "/own", "only here " + std::to_string(i));
            WriteFile(dir + "/empty", "");
            WriteFile(dir + "/.hidden", "content 1");
            WriteFile(dir + "/inner/copy", "content " + std::to_string(i % 5));
            std::filesystem::create_symlink("copy", Path(dir + "/link"));
            if (i % 10 == 0) std::filesystem::create_directory_symlink("..", Path(dir + "/up"));
        }
    }

    // Runs `binary` on d, held to `processors` unless empty, with the most listings at once
    // (slow binary only) going to `threadsFile`.
    SorvaneRun RunOn(const std::string& binary, const std::string& processors, const std::string& threadsFile = "") {
        RunOptions options;
        options.input = "n\n";
        options.env.push_back("LANG=C");
        if (!threadsFile.empty()) options.env.push_back("SORVANE_LISTING_THREADS_FILE=" + threadsFile);
        options.command = processors.empty() ? std::vector<std::string>{binary}
                                             : std::vector<std::string>{"taskset", "-c", processors, binary};
        return RunSorvane({Path("d")}, options);
    }

    // Asks the system to drop every file of the tree from memory (advice that a busy system
    // may not take for all of them), so that the walk finds their first bytes on the disk.
    void EvictTree() {
        for (const auto& [relative, content] : Contents()) {
            const int fd = open(Path(relative).c_str(), O_RDONLY | O_NOFOLLOW);
            if (fd < 0) continue;
            fdatasync(fd);
            posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
            close(fd);
        }
    }

    size_t ListingsAtOnce(const std::string& file) {
        std::ifstream in(file);
        size_t count = 0;
        in >> count;
        return count;
    }
};

TEST_F(WideWalkTest, WaitingListingsGoWideAndReportAlike) {
    WriteWideTree();
    const std::string threadsFile = Path("listing-threads");
    // On one processor and on every one the machine gives.
    for (const std::string& processors : {FirstProcessor(), std::string()}) {
        SCOPED_TRACE(processors.empty() ? "every processor" : "processor " + processors);
        EvictTree();
        const SorvaneRun slow = RunOn(SORVANE_SLOW_LISTING_BINARY, processors, threadsFile);
        const SorvaneRun plain = RunOn(SORVANE_BINARY, processors);
        EXPECT_EQ(plain.status, 0);
        EXPECT_NE(plain.out.find("Duplicated files:\n"), std::string::npos) << plain.out;
        EXPECT_EQ(slow.out, plain.out);
        EXPECT_EQ(slow.err, plain.err);
        EXPECT_EQ(slow.status, plain.status);
        // One processor lists on one worker and the walking thread at once while the listings
        // keep it busy; these listings mostly sleep, so more workers list beside them.
        if (!processors.empty()) {
            EXPECT_GT(ListingsAtOnce(threadsFile), 2u);
        }
    }
}

}  // namespace
