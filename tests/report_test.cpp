// The duplicate report of the real binary on real trees, byte for byte.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/prefix_hash.h"
#include "base/recorded_file.h"
#include "tests/expected_output.h"
#include "tests/run_sorvane.h"
#include "tests/temp_tree.h"

namespace {

class ReportTest : public TempTreeTest {
protected:
    // A chain of nested directories d, d/s1, d/s1/s2, ...: breadth-first order is then the
    // order of depth, whatever order the system lists names in.
    std::string Level(int depth) const {
        std::string relative = "d";
        for (int i = 1; i <= depth; ++i) relative += "/s" + std::to_string(i);
        return relative;
    }
    std::vector<std::string> Browsed(int levels) const {
        std::vector<std::string> dirs;
        for (int i = 0; i < levels; ++i) dirs.push_back(Path(Level(i)));
        return dirs;
    }
    std::string Line(int number, const std::string& file, uint64_t size, const std::string& kept) const {
        return std::to_string(number) + ": " + Path(file) + " [" + std::to_string(size) + "]  (" + Path(kept) + ")";
    }
    // Runs on d answering n and checks the whole output.
    void ExpectReport(int levels, size_t found, const std::vector<std::string>& lines, const std::string& total,
                      const std::string& err = "") {
        const SorvaneRun run = RunSorvane({Path("d")}, {.input = "n\n"});
        EXPECT_EQ(run.out, WalkOutput({Path("d")}, Browsed(levels)) + ReportOutput(found, lines, total) +
                               (lines.empty() ? "" : QUESTION));
        EXPECT_EQ(run.err, err);
        EXPECT_EQ(run.status, 0);
    }
};

TEST_F(ReportTest, ThreeCopiesAreReportedAgainstTheFirstFound) {
    for (int i = 0; i < 3; ++i) WriteFile(Level(i) + "/copy" + std::to_string(i), "same content");
    WriteFile(Level(1) + "/other", "other content");
    ExpectReport(3, 4, {Line(1, Level(1) + "/copy1", 12, Level(0) + "/copy0"),
                        Line(2, Level(2) + "/copy2", 12, Level(0) + "/copy0")},
                 "0 kbytes in 2 files");
}

TEST_F(ReportTest, InterleavedPairsAreReportedInTheOrderOfTheirKeptFiles) {
    WriteFile(Level(0) + "/a1", std::string(700, 'a'));
    WriteFile(Level(1) + "/b1", std::string(400, 'b'));
    WriteFile(Level(2) + "/a2", std::string(700, 'a'));
    WriteFile(Level(3) + "/b2", std::string(400, 'b'));
    ExpectReport(4, 4, {Line(1, Level(2) + "/a2", 700, Level(0) + "/a1"),
                        Line(2, Level(3) + "/b2", 400, Level(1) + "/b1")},
                 "1 kbytes in 2 files");  // 1100 bytes
}

TEST_F(ReportTest, EmptyFilesAreCopiesOfTheFirstEmptyFile) {
    for (int i = 0; i < 3; ++i) WriteFile(Level(i) + "/empty" + std::to_string(i), "");
    ExpectReport(3, 3, {Line(1, Level(1) + "/empty1", 0, Level(0) + "/empty0"),
                        Line(2, Level(2) + "/empty2", 0, Level(0) + "/empty0")},
                 "0 kbytes in 2 files",
                 "Warning: 2 of the listed duplicates are empty files: removing them frees no space, only their "
                 "names\n");
}

TEST_F(ReportTest, EqualHashesAreNoEvidenceWithoutEqualSizesAndBytes) {
    WriteFile(Level(0) + "/one", "\xff");                    // hash 255, size 1
    WriteFile(Level(0) + "/two", std::string("\x01\x00", 2));  // hash 255, size 2
    WriteFile(Level(1) + "/one-twin", "\x05");
    WriteFile(Level(1) + "/collides", std::string("\x00\xff", 2));  // hash 255, size 2, other bytes
    ExpectReport(2, 4, {}, "0 kbytes in 0 files");
}

TEST_F(ReportTest, SparseCopiesOfThreeGibibytesAreSizedInFull) {
    const uint64_t size = uint64_t{3} << 30;
    WriteSparseFile(Level(0) + "/big", size, "end");
    WriteSparseFile(Level(1) + "/big-copy", size, "end");
    WriteSparseFile(Level(1) + "/big-other", size, "END");
    WriteSparseFile(Level(1) + "/over-4-gib", (uint64_t{4} << 30) + 10);
    WriteFile(Level(1) + "/ten", "0123456789");  // no twin of the file of 4 GiB + 10 bytes
    ExpectReport(2, 5, {Line(1, Level(1) + "/big-copy", size, Level(0) + "/big")}, "3145728 kbytes in 1 files");
}

TEST_F(ReportTest, ADirectoryGivenTwiceOrWithItsParentIsNoCopyOfItself) {
    WriteFile("d/x", "xx");
    WriteFile("d/sub/y", "xx");
    WriteFile("d/sub/unique", "u");
    const std::vector<std::string> starts{Path("d"), Path("d/sub"), Path("d")};
    const SorvaneRun run = RunSorvane(starts, {.input = "n\n"});
    const std::vector<std::string> browsed{Path("d"), Path("d/sub"), Path("d"), Path("d/sub"), Path("d/sub")};
    EXPECT_EQ(run.out, WalkOutput(starts, browsed) +
                           ReportOutput(8, {Line(1, "d/sub/y", 2, "d/x")}, "0 kbytes in 1 files") + QUESTION);
}

TEST_F(ReportTest, HardLinksAreOneFile) {
    MakeDir(Level(2));
    WriteFile(Level(0) + "/original", "linked");
    ASSERT_EQ(link(Path(Level(0) + "/original").c_str(), Path(Level(1) + "/link").c_str()), 0);
    WriteFile(Level(1) + "/linked-alone", "alone!");
    ASSERT_EQ(link(Path(Level(1) + "/linked-alone").c_str(), Path(Level(2) + "/other-name").c_str()), 0);
    WriteFile(Level(2) + "/copy", "linked");
    ExpectReport(3, 5, {Line(1, Level(2) + "/copy", 6, Level(0) + "/original")}, "0 kbytes in 1 files");
}

// sysfs gives its files a size of a page and holds a line or two in them: they are left out
// for that, not as files that changed while they were read.
TEST_F(ReportTest, FilesShorterThanTheirSizeAreNamedForIt) {
    const std::string pseudo = "/sys/kernel/mm/transparent_hugepage";
    struct stat st;
    if (stat((pseudo + "/enabled").c_str(), &st) != 0 || st.st_size <= 64) GTEST_SKIP() << "no sysfs here";
    const SorvaneRun run = RunSorvane({pseudo}, {.input = "n\n"});
    EXPECT_NE(run.err.find("Warning: '" + pseudo + "/enabled' holds fewer bytes than its size says, so its content "
                           "cannot be compared; it is left out\n"),
              std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("changed"), std::string::npos) << run.err;
}

TEST_F(ReportTest, UnreadableFilesAreNeverCopiesOfEachOther) {
    WriteFile(Level(0) + "/readable", "secret");
    WriteFile(Level(1) + "/locked1", "secret");
    WriteFile(Level(1) + "/locked2", "secret");
    chmod(Path(Level(1) + "/locked1").c_str(), 0);
    chmod(Path(Level(1) + "/locked2").c_str(), 0);
    OpenToEveryone();
    const SorvaneRun run = RunSorvane({Path("d")}, {.input = "n\n", .unprivileged = true});
    EXPECT_EQ(run.out, WalkOutput({Path("d")}, Browsed(2)) + NoDuplicatesOutput(1));
    EXPECT_NE(run.err.find("'" + Path(Level(1) + "/locked1") + "' (error 13: Permission denied)"), std::string::npos);
    EXPECT_NE(run.err.find("'" + Path(Level(1) + "/locked2") + "' (error 13: Permission denied)"), std::string::npos);
}

// The files are a chunk and a half long and differ only in the second chunk that the
// comparison reads, past the prefix that the hashing pass reads.
TEST_F(ReportTest, FilesAlikeInTheirFirstBytesAreToldApartFurtherOn) {
    static_assert(READ_CHUNK_SIZE >= HASH_PREFIX_SIZE);
    const size_t size = READ_CHUNK_SIZE + READ_CHUNK_SIZE / 2;
    std::string a(size, 'x');
    std::string b = a;
    b[READ_CHUNK_SIZE + READ_CHUNK_SIZE / 4] = 'y';
    WriteFile(Level(0) + "/a1", a);
    WriteFile(Level(1) + "/b1", b);
    WriteFile(Level(2) + "/a2", a);
    WriteFile(Level(3) + "/b2", b);
    ExpectReport(4, 4, {Line(1, Level(2) + "/a2", size, Level(0) + "/a1"),
                        Line(2, Level(3) + "/b2", size, Level(1) + "/b1")},
                 std::to_string(2 * size / 1024) + " kbytes in 2 files");
}

// More files alike in size and first bytes than are read side by side at once, and alike in
// their whole hash too: only their bytes tell the two contents apart.
TEST_F(ReportTest, LargeGroupsAreSettledByWholeHashesAndBytes) {
    const std::string base = std::string(4998, 'b') + std::string("\x00\xff", 2);
    const std::string variant = std::string(4998, 'b') + std::string("\x01\x00", 2);
    auto isVariant = [](const std::string& name) { return std::stoi(name.substr(1)) % 8 == 7; };
    for (int i = 0; i < 40; ++i) {
        const std::string name = "f" + std::to_string(i);
        WriteFile("d/" + name, isVariant(name) ? variant : base);
    }
    // The first found of each content stays; lines go by kept file, then by duplicate.
    std::map<bool, std::vector<std::string>> namesOf;
    std::vector<bool> keptOrder;
    for (const std::string& name : ListingOrder("d")) {
        if (namesOf[isVariant(name)].empty()) keptOrder.push_back(isVariant(name));
        namesOf[isVariant(name)].push_back(name);
    }
    std::vector<std::string> lines;
    for (bool content : keptOrder) {
        const std::vector<std::string>& names = namesOf[content];
        for (size_t i = 1; i < names.size(); ++i) {
            lines.push_back(Line(static_cast<int>(lines.size()) + 1, "d/" + names[i], 5000, "d/" + names[0]));
        }
    }
    ExpectReport(1, 40, lines, "185 kbytes in 38 files");  // 38 * 5000 bytes
}

TEST_F(ReportTest, NothingFoundEndsWithoutAQuestion) {
    MakeDir("d");
    const SorvaneRun run = RunSorvane({Path("d")});
    EXPECT_EQ(run.out, WalkOutput({Path("d")}, {Path("d")}) + NoDuplicatesOutput(0));
    EXPECT_EQ(run.status, 0);
}

// The manual's example of a backup, and what happens when its advice is not followed: the walk
// is breadth-first across all the trees, so of two copies the one higher up in its tree stays,
// and the order of the arguments decides only between copies at the same depth.
TEST_F(ReportTest, TheCopyNearestTheTopOfItsTreeStaysWhicheverTreeItIsIn) {
    const struct {
        const char* name;
        std::vector<std::string> files;  // each a copy of the file of the same name elsewhere
        std::vector<std::string> starts;
        std::vector<std::string> browsed;
        std::vector<std::pair<std::string, std::string>> removedAndKept;
    } cases[] = {
        {"same layout, home first",
         {"home/Photos/a.jpg", "home/Photos/2023/b.jpg", "backup/Photos/a.jpg", "backup/Photos/2023/b.jpg"},
         {"home/Photos", "backup/Photos"},
         {"home/Photos", "backup/Photos", "home/Photos/2023", "backup/Photos/2023"},
         {{"backup/Photos/a.jpg", "home/Photos/a.jpg"}, {"backup/Photos/2023/b.jpg", "home/Photos/2023/b.jpg"}}},
        {"home given a level higher",
         {"home/Photos/a.jpg", "home/Photos/2023/b.jpg", "backup/Photos/a.jpg", "backup/Photos/2023/b.jpg"},
         {"home", "backup/Photos"},
         {"home", "backup/Photos", "home/Photos", "backup/Photos/2023", "home/Photos/2023"},
         {{"home/Photos/a.jpg", "backup/Photos/a.jpg"}, {"home/Photos/2023/b.jpg", "backup/Photos/2023/b.jpg"}}},
        {"the backup's copy higher up",
         {"home/Photos/2023/a.jpg", "backup/Photos/a.jpg"},
         {"home/Photos", "backup/Photos"},
         {"home/Photos", "backup/Photos", "home/Photos/2023"},
         {{"home/Photos/2023/a.jpg", "backup/Photos/a.jpg"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FreshTree();
        for (const std::string& file : c.files) WriteFile(file, "photo " + file.substr(file.rfind('/') + 1));
        std::vector<std::string> starts, browsed, lines;
        for (const std::string& dir : c.starts) starts.push_back(Path(dir));
        for (const std::string& dir : c.browsed) browsed.push_back(Path(dir));
        for (const auto& [removed, kept] : c.removedAndKept) {
            lines.push_back(Line(static_cast<int>(lines.size()) + 1, removed, 11, kept));
        }
        const SorvaneRun run = RunSorvane(starts, {.input = "y\n"});
        EXPECT_EQ(run.out, WalkOutput(starts, browsed) +
                               ReportOutput(c.files.size(), lines, "0 kbytes in " + std::to_string(lines.size()) +
                                                                       " files") +
                               QUESTION);
        EXPECT_EQ(run.status, 0);
        for (const auto& [removed, kept] : c.removedAndKept) {
            EXPECT_FALSE(Exists(removed)) << removed;
            EXPECT_TRUE(Exists(kept)) << kept;
        }
    }
}

// However a run ends before its last line, a report sent to a file holds its first lines, each
// whole: after a signal that comes while the files are compared, the walk's lines written, and
// after a write that fails at the limit of a file's size, which is cut back to its last whole
// line and written to no more.
TEST_F(ReportTest, AReportInAFileEndsWithAWholeLineHoweverTheRunEnds) {
    // The walk's lines, written several times over before the files are compared.
    const auto makeDirectories = [&] {
        for (int i = 0; i < 300; ++i) MakeDir("d/c/a-directory-with-a-name-long-enough-" + std::to_string(i));
    };
    const auto expectWholeLines = [&](const std::string& report) {
        ASSERT_FALSE(report.empty());
        EXPECT_EQ(report.back(), '\n') << report.substr(report.size() - std::min<size_t>(report.size(), 300));
        const std::regex counted("Found: [0-9]+ files");
        std::istringstream lines(report);
        for (std::string line; std::getline(lines, line);) {
            const bool browsed = line.rfind("Browsing: " + Path("d"), 0) == 0 &&
                                 std::filesystem::is_directory(line.substr(std::strlen("Browsing: ")));
            EXPECT_TRUE(browsed || line == "directories: " || line == Path("d") || line.empty() ||
                        line == "Duplicated files:" || std::regex_match(line, counted))
                << line;
        }
    };
    makeDirectories();
    WriteSparseDuplicate(uint64_t{256} << 30);  // far more to compare than the test waits for
    for (const int sent : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) {
        SCOPED_TRACE(strsignal(sent));
        WriteFile("report", "");
        SorvaneProcess process = StartSorvane({Path("d")}, {.outputPath = Path("report")});
        for (int tenth = 0; tenth < 600 && std::filesystem::file_size(Path("report")) < 16384; ++tenth) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the walk is over
        kill(process.pid, sent);
        const SorvaneRun run = FinishSorvane(process, 60);
        EXPECT_EQ(run.signal, sent);
        expectWholeLines(ReadFile("report"));
    }

    FreshTree();
    makeDirectories();
    const Duplicated pair = WriteDuplicated();
    constexpr rlim_t MOST_BYTES = 10000;
    WriteFile("report", "");
    const SorvaneRun run = RunSorvane(
        {Path("d")}, {.input = "y\n", .outputPath = Path("report"), .limits = {{RLIMIT_FSIZE, MOST_BYTES}}});
    EXPECT_EQ(run.err, "Error: Cannot write the report to standard output; nothing was removed (error 27: File too "
                       "large)\n");
    EXPECT_EQ(run.status, 3);
    const std::string report = ReadFile("report");
    EXPECT_LT(report.size(), MOST_BYTES);
    EXPECT_GT(report.size(), MOST_BYTES - 200) << "the report was cut back further than its last whole line";
    expectWholeLines(report);
    EXPECT_TRUE(Exists(pair.copy()));
}

}  // namespace
