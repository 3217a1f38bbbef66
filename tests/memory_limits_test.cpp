// The run under every limit on its address space (ulimit -v, prlimit --as), from the least at
// which it starts at all up to 200 MB: it ends as it does without a limit, or says that memory
// ran out and ends with status 5; never by a signal, and never with a content lost. The
// program run is built without sanitizers, which reserve terabytes of address space first.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/run_sorvane.h"
#include "tests/temp_tree.h"

namespace {

namespace fs = std::filesystem;

constexpr rlim_t MB = 1000 * 1000;
constexpr rlim_t MOST = 200 * MB;
// Most runs that end short of memory do so within a few megabytes of the least limit, where
// the steps are finer.
constexpr rlim_t FINE_STEP = MB;
constexpr rlim_t FINE_SPAN = 20 * MB;
constexpr rlim_t STEP = 5 * MB;
// The search for the least limit at which the program prints anything starts well below it.
constexpr rlim_t PROBE_FROM = 6 * MB;
constexpr rlim_t PROBE_STEP = MB / 4;
constexpr size_t SMALL_PAIRS = 400;
constexpr size_t LARGE_PAIRS = 4;
constexpr off_t LARGE_SIZE = 3 << 20;
// Runs at once: each takes a fraction of a second, and the sweep holds about a hundred.
constexpr size_t RUNS_AT_ONCE = 8;

const std::string OUT_OF_MEMORY = "Error: Not enough memory to go on; ";
const std::string NOTHING_REMOVED = OUT_OF_MEMORY + "nothing was removed\n";

// The locales the sweep runs in: none at all, and UTF-8.
const std::vector<std::vector<std::string>> LOCALES = {{"LC_ALL", "LANG"}, {"LC_ALL", "LANG=C.UTF-8"}};

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
    return text;
}

class MemoryLimitsTest : public TempTreeTest {
protected:
    // A tree of `SMALL_PAIRS` small pairs and `LARGE_PAIRS` pairs of 3 MiB under `top`, each
    // copy a level below its kept file; the large ones sparse, with a head of their own.
    void MakeTree(const std::string& top) {
        for (size_t i = 0; i < SMALL_PAIRS; ++i) {
            WriteFile(top + "/a/s" + std::to_string(i), "small " + std::to_string(i));
            WriteFile(top + "/b/c/s" + std::to_string(i), "small " + std::to_string(i));
        }
        for (size_t i = 0; i < LARGE_PAIRS; ++i) {
            for (const std::string& dir : {top + "/a/", top + "/b/c/"}) {
                const std::string path = Path(dir + "large" + std::to_string(i));
                const std::string head = "large " + std::to_string(i);
                const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                ASSERT_GE(fd, 0) << path;
                ASSERT_EQ(pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
                ASSERT_EQ(ftruncate(fd, LARGE_SIZE), 0);
                close(fd);
            }
        }
    }

    // Every file under `top` of the tree, by its path below it, with what tells its content
    // from every other's: its size and first bytes (the program removes files, it never
    // writes to one).
    static std::map<std::string, std::string> FilesOf(const std::string& top) {
        std::map<std::string, std::string> files;
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(top)) {
            if (!entry.is_regular_file()) continue;
            char head[64];
            const int fd = open(entry.path().c_str(), O_RDONLY);
            const ssize_t n = fd < 0 ? -1 : read(fd, head, sizeof head);
            if (fd >= 0) close(fd);
            files[fs::relative(entry.path(), top).string()] =
                std::to_string(entry.file_size()) + ":" + std::string(head, n > 0 ? static_cast<size_t>(n) : 0);
        }
        return files;
    }

    // The least limit, in steps of PROBE_STEP, at which the program prints its directory block
    // on an empty directory.
    rlim_t LeastLimit(const std::vector<std::string>& locale) {
        MakeDir("empty");
        const std::string block = "directories: \n" + Path("empty") + "\n\n";
        for (rlim_t limit = PROBE_FROM; limit <= MOST; limit += PROBE_STEP) {
            const SorvaneRun run = RunSorvane({Path("empty")}, {.env = locale,
                                                                .limits = {{RLIMIT_AS, limit}},
                                                                .command = {SORVANE_PLAIN_BINARY}});
            if (run.out.rfind(block, 0) == 0) return limit;
        }
        return 0;
    }
};

struct SweepRun {
    rlim_t limit;
    std::string top;  // relative to the tree
    SorvaneProcess process;
    SorvaneRun seen;
};

TEST_F(MemoryLimitsTest, EveryAddressSpaceLimitEndsTheRunCleanly) {
    MakeTree("free");
    const SorvaneRun free = RunSorvane({Path("free")}, {.input = "y\n", .command = {SORVANE_PLAIN_BINARY}});
    ASSERT_EQ(free.status, 0) << free.err;
    const std::map<std::string, std::string> before = [&] {
        FreshTree();
        MakeTree("t");
        return FilesOf(Path("t"));
    }();
    std::set<std::string> contents;
    for (const auto& [path, content] : before) contents.insert(content);
    size_t endedShort = 0, runs = 0;
    for (const std::vector<std::string>& locale : LOCALES) {
        SCOPED_TRACE(locale.back());
        FreshTree();
        const rlim_t least = LeastLimit(locale);
        ASSERT_NE(least, 0u) << "the program printed nothing under any limit up to " << MOST;
        std::printf("%s: the least limit that prints the directory block is %.2f MB\n", locale.back().c_str(),
                    static_cast<double>(least) / MB);
        std::vector<rlim_t> limits;
        for (rlim_t limit = least; limit < MOST; limit += limit < least + FINE_SPAN ? FINE_STEP : STEP) {
            limits.push_back(limit);
        }
        limits.push_back(MOST);
        for (size_t first = 0; first < limits.size(); first += RUNS_AT_ONCE) {
            FreshTree();
            std::vector<SweepRun> batch;
            for (size_t i = first; i < limits.size() && i < first + RUNS_AT_ONCE; ++i) {
                const std::string top = "run" + std::to_string(i);
                MakeTree(top);
                batch.push_back({limits[i], top, {}, {}});
            }
            // The report of a run fits in its pipes, so they all run at once while each is read in turn.
            for (SweepRun& each : batch) {
                each.process = StartSorvane({Path(each.top)}, {.env = locale,
                                                               .limits = {{RLIMIT_AS, each.limit}},
                                                               .command = {SORVANE_PLAIN_BINARY}});
                SendInput(each.process, "y\n");
                CloseInput(each.process);
            }
            for (SweepRun& each : batch) each.seen = FinishSorvane(each.process);
            for (const SweepRun& each : batch) {
                SCOPED_TRACE("limit " + std::to_string(each.limit));
                ++runs;
                const SorvaneRun& run = each.seen;
                const std::string err = Replaced(run.err, Path(each.top), Path("free"));
                const std::map<std::string, std::string> after = FilesOf(Path(each.top));
                EXPECT_EQ(run.signal, 0) << run.err;
                std::set<std::string> left;
                for (const auto& [path, content] : after) {
                    EXPECT_EQ(path.find(".sorvane-removal-"), std::string::npos) << path;
                    left.insert(content);
                }
                EXPECT_EQ(left, contents) << "a content was lost";
                if (run.status == 0) {
                    EXPECT_EQ(Replaced(run.out, Path(each.top), Path("free")), free.out);
                    EXPECT_EQ(err, free.err);
                    continue;
                }
                ++endedShort;
                ASSERT_EQ(run.status, 5) << run.err;
                const size_t line = err.rfind(OUT_OF_MEMORY);
                ASSERT_NE(line, std::string::npos) << run.err;
                EXPECT_EQ(err.find('\n', line), err.size() - 1) << "the line is not the last:\n" << run.err;
                if (err.compare(line, std::string::npos, NOTHING_REMOVED) == 0) {
                    EXPECT_EQ(after, before) << "nothing was removed, says the run";
                } else {
                    // Ended during the removal: it says how many it removed, and only copies went.
                    const size_t removed = before.size() - after.size();
                    for (const auto& [path, content] : before) {
                        if (path.rfind("a/", 0) == 0) {
                            EXPECT_EQ(after.count(path), 1u) << "the kept " << path;
                        }
                    }
                    const std::string said = removed == 0 ? "no duplicate was removed"
                                             : removed == 1 ? "1 duplicate was removed"
                                                            : std::to_string(removed) + " duplicates were removed";
                    EXPECT_EQ(err.compare(line + OUT_OF_MEMORY.size(), said.size(), said), 0) << run.err;
                }
            }
            if (!batch.empty() && batch.back().limit == MOST) {
                EXPECT_EQ(batch.back().seen.status, 0) << "the tree does not fit in " << MOST << " bytes:\n"
                                                       << batch.back().seen.err;
            }
        }
    }
    std::printf("%zu runs, %zu of them ended short of memory\n", runs, endedShort);
}

}  // namespace
