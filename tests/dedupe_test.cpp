// The size filter, the hashing pass and the pairing, on real files, against the plain loops
// that define their results.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <deque>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "base/platform/platform.h"
#include "base/scan_state.h"
#include "dedupe/content_hash.h"
#include "dedupe/grouping.h"
#include "base/hash_kernel.h"
#include "dedupe/pair_duplicates.h"
#include "dedupe/size_twins.h"
#include "tests/captured_report.h"
#include "tests/temp_tree.h"
#include "walk/browse_directory.h"

namespace {

// The definition: every record scans the whole list for an equal size.
std::vector<bool> SizeTwinsByDefinition(const std::vector<FileRecord>& records) {
    std::vector<bool> twins(records.size(), false);
    for (size_t i = 0; i < records.size(); ++i) {
        for (size_t j = 0; j < records.size() && !twins[i]; ++j) {
            twins[i] = j != i && records[j].size == records[i].size;
        }
    }
    return twins;
}

// The definition: for each record in turn, erase every later record of equal hash and size.
std::vector<std::pair<std::string, std::string>> PairsByDefinition(std::deque<FileRecord> records) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (size_t p = 0; p < records.size(); ++p) {
        for (size_t q = p + 1; q < records.size();) {
            if (records[q].prefixHash == records[p].prefixHash && records[q].size == records[p].size) {
                pairs.emplace_back(PathOf(records[q]), PathOf(records[p]));
                records.erase(records.begin() + static_cast<long>(q));
            } else {
                ++q;
            }
        }
    }
    return pairs;
}

class DedupeTest : public TempTreeTest {
protected:
    void SetUp() override {
        TempTreeTest::SetUp();
        ClearScanState();
    }
    void ClearScanState() {
        DirectoryQueue.clear();
        FileList.clear();
        DuplicateList.clear();
    }
    // An empty tree and an empty scan state, for the next case of a table.
    void FreshScan() {
        FreshTree();
        ClearScanState();
    }
    // A fresh tree of copies, walked and through the size filter.
    void CopiesSizedUp(std::initializer_list<const char*> copies) {
        FreshScan();
        for (const char* copy : copies) WriteFile(copy, "content");
        Walk();
        MarkSizeTwins();
    }
    void Walk() {
        DirectoryQueue.push_back({root});
        CapturedReport discarded;
        WalkDirectoryQueue();
    }
    // The walk, the size filter, the hashing pass and the pairing, with the report discarded.
    void FindDuplicates() {
        Walk();
        MarkSizeTwins();
        PruneAndHash();
        CapturedReport discarded;
        PairDuplicates();
    }
    // 0 when every byte of the file is in memory, EAGAIN (or a short read's 0 count as -1)
    // when some are not, ENOSYS when the system cannot tell.
    int InMemory(const std::string& relative) {
        FileStatus status;
        int fd = -1;
        EXPECT_EQ(OpenForReading(Path(relative), status, fd), 0);
        std::string bytes(status.size, '\0');
        size_t count = 0;
        int error = ReadIfInMemory(fd, reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), 0, count);
        CloseFile(fd);
        if (error == 0 && count != bytes.size()) error = -1;
        return error;
    }
    // Writes the file out and asks the system to drop it from memory.
    void Evict(const std::string& relative) {
        const int fd = open(Path(relative).c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        fdatasync(fd);
        posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        close(fd);
    }
    // Evicts the file until the system no longer holds its first bytes, looking without reading
    // them (a read that must not wait still starts the device read, which would bring them
    // back), since dropping from memory is only advice that a busy system may not take at once:
    // 0 once they are out, EBUSY when they stay, ENOSYS when the system cannot tell.
    int EvictPrefix(const std::string& relative) {
        for (int attempt = 0; attempt < 10; ++attempt) {
            Evict(relative);
            FileStatus status;
            int fd = -1;
            EXPECT_EQ(OpenForReading(Path(relative), status, fd), 0);
            bool inMemory = true;
            const int error = HeldInMemory(fd, 0, HASH_PREFIX_SIZE, inMemory);
            CloseFile(fd);
            if (error != 0) return error;
            if (!inMemory) return 0;
        }
        return EBUSY;
    }
    // A file of `size` bytes, all zero but `byte` at `at`, taking no room on the disk.
    void WriteSparse(const std::string& relative, off_t size, off_t at, char byte) {
        const int fd = open(Path(relative).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, size), 0);
        ASSERT_EQ(pwrite(fd, &byte, 1, at), 1);
        close(fd);
    }
};

TEST_F(DedupeTest, RandomTreesGiveTheResultsOfTheDefiningLoops) {
    std::mt19937 random(1234);
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        FreshScan();
        // Few sizes and few contents per size: many twins, many copies, some files alone.
        for (int i = 0; i < 150; ++i) {
            const size_t size = random() % 6 * 37;
            const char variant = static_cast<char>('a' + random() % 3);
            std::string content(size, variant);
            if (size > 0 && random() % 4 == 0) content[random() % size] = 'z';
            WriteFile(std::to_string(random() % 5) + "/" + std::to_string(random() % 3) + "/f" + std::to_string(i),
                      content);
        }
        Walk();
        const std::vector<FileRecord> found(FileList.begin(), FileList.end());
        const std::vector<bool> twins = SizeTwinsByDefinition(found);

        MarkSizeTwins();
        for (size_t i = 0; i < found.size(); ++i) ASSERT_EQ(FileList[i].hasSizeTwin, twins[i]) << i;
        std::deque<FileRecord> kept;
        for (size_t i = 0; i < found.size(); ++i) {
            if (!twins[i]) continue;
            kept.push_back(found[i]);
            const std::string bytes = ReadFile(PathOf(found[i]).substr(root.size() + 1));
            kept.back().prefixHash = ExtendHashPlain(0, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        }
        PruneAndHash();
        ASSERT_EQ(FileList.size(), kept.size());
        for (size_t i = 0; i < kept.size(); ++i) {
            EXPECT_EQ(PathOf(FileList[i]), PathOf(kept[i]));
            EXPECT_EQ(FileList[i].prefixHash, kept[i].prefixHash);
        }

        CapturedReport captured;
        PairDuplicates();
        const std::string report = captured.Text();
        const auto expected = PairsByDefinition(kept);
        ASSERT_EQ(DuplicateList.size(), expected.size());
        std::string expectedReport = "Duplicated files:\n";
        uint64_t total = 0;
        for (size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(PathOf(DuplicateList[i].file), expected[i].first);
            EXPECT_EQ(PathOf(FileList[DuplicateList[i].kept]), expected[i].second);
            total += DuplicateList[i].file.size;
            expectedReport += std::to_string(i + 1) + ": " + expected[i].first + " [" +
                              std::to_string(DuplicateList[i].file.size) + "]  (" + expected[i].second + ")\n";
        }
        expectedReport += "\nTotal: " + std::to_string(total >> 10) + " kbytes in " +
                          std::to_string(expected.size()) + " files\n";
        EXPECT_EQ(report, expectedReport);
        EXPECT_EQ(FileList.size(), kept.size() - expected.size());
    }
}

// The size order is the stable sort by size, whatever the sizes: all alike, few, spread over
// 40 bits as real files are, crowded into one top digit that differs only below it, or at the
// far end of 64 bits.
TEST(OrderBySizeTest, IsTheStableSortBySizeOnEverySpreadOfSizes) {
    std::mt19937_64 random(7);
    const struct {
        const char* spread;
        size_t count;
        uint64_t (*size)(std::mt19937_64&);
    } cases[] = {
        {"none", 0, [](std::mt19937_64&) -> uint64_t { return 0; }},
        {"one", 1, [](std::mt19937_64&) -> uint64_t { return 5; }},
        {"alike", 5000, [](std::mt19937_64&) -> uint64_t { return 4096; }},
        {"two", 5000, [](std::mt19937_64& r) -> uint64_t { return r() % 2 == 0 ? 0 : 1; }},
        {"small", 20000, [](std::mt19937_64& r) -> uint64_t { return r() % 48; }},
        {"forty bits", 50000, [](std::mt19937_64& r) -> uint64_t { return r() >> (24 + r() % 40); }},
        {"one top digit", 30000,
         [](std::mt19937_64& r) -> uint64_t { return r() % 100 == 0 ? uint64_t{1} << 40 : (uint64_t{1} << 30) + r() % 5000; }},
        {"sixty-four bits", 30000, [](std::mt19937_64& r) -> uint64_t { return ~uint64_t{0} - r() % 3000 * (r() % 2 ? 1 : 1u << 20); }},
        // Enough records to be counted out on several threads, in runs of one top digit both
        // short and long.
        {"a million's spread", 400000,
         [](std::mt19937_64& r) -> uint64_t { return r() % 4 == 0 ? 16384 + r() % 4 : r() % 16384; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spread);
        FileList.clear();
        for (size_t i = 0; i < c.count; ++i) {
            FileRecord record;
            record.size = c.size(random);
            FileList.push_back(record);
        }
        std::vector<uint32_t> expected(c.count);
        for (uint32_t i = 0; i < expected.size(); ++i) expected[i] = i;
        std::stable_sort(expected.begin(), expected.end(),
                         [](uint32_t a, uint32_t b) { return FileList[a].size < FileList[b].size; });
        EXPECT_EQ(OrderBySize(), expected);
    }
    FileList.clear();
}

// Splitting a run by fingerprint gives the order of fingerprint and position, however long
// the run and however its fingerprints spread over their digits, and also for a run that does
// not come in position order.
TEST(SortByFingerprintTest, IsTheSortByFingerprintAndPositionOnEveryRun) {
    std::mt19937_64 random(11);
    const struct {
        const char* spread;
        size_t count;
        bool reversed;
        uint32_t (*fingerprint)(std::mt19937_64&);
    } cases[] = {
        {"short", 100, false, [](std::mt19937_64& r) -> uint32_t { return static_cast<uint32_t>(r()); }},
        {"long", 20000, false, [](std::mt19937_64& r) -> uint32_t { return static_cast<uint32_t>(r()); }},
        {"few", 5000, false, [](std::mt19937_64& r) -> uint32_t { return static_cast<uint32_t>(r() % 4); }},
        {"alike", 3000, false, [](std::mt19937_64&) -> uint32_t { return 77; }},
        {"top digit only", 3000, false, [](std::mt19937_64& r) -> uint32_t { return static_cast<uint32_t>(r() % 3) << 30; }},
        {"reversed", 3000, true, [](std::mt19937_64& r) -> uint32_t { return static_cast<uint32_t>(r() % 50); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spread);
        FileList.clear();
        std::vector<uint32_t> order(c.count);
        for (size_t i = 0; i < c.count; ++i) {
            FileRecord record;
            record.prefixHash = c.fingerprint(random);  // below 2^32: its own fingerprint
            FileList.push_back(record);
            order[i] = static_cast<uint32_t>(c.reversed ? c.count - 1 - i : i);
        }
        std::vector<std::pair<uint32_t, uint32_t>> expected;
        for (uint32_t position : order) expected.emplace_back(static_cast<uint32_t>(FileList[position].prefixHash), position);
        std::sort(expected.begin(), expected.end());
        std::vector<Fingerprinted> sorted;
        SortByFingerprint(order, 0, order.size(), FingerprintOf::Hash, sorted);
        ASSERT_EQ(sorted.size(), expected.size());
        for (size_t i = 0; i < sorted.size(); ++i) {
            ASSERT_EQ(sorted[i].fingerprint, expected[i].first) << i;
            ASSERT_EQ(sorted[i].position, expected[i].second) << i;
        }
    }
    FileList.clear();
}

TEST_F(DedupeTest, EmptyAndSingleRecordListsEndEmpty) {
    for (int files : {0, 1}) {
        FileList.clear();
        if (files == 1) {
            WriteFile("only", "x");
            Walk();
        }
        MarkSizeTwins();
        PruneAndHash();
        EXPECT_TRUE(FileList.empty());
    }
}

// The walk hashes the prefixes that are in memory already; the hashing pass gives the same.
// Sizes about the prefix's, and more files than one batch of the walk's reads takes.
TEST_F(DedupeTest, PrefixesHashedByTheWalkAreThoseOfTheHashingPass) {
    FreshScan();
    WriteFile("short", "a few bytes");
    WriteFile("long", std::string(3 * HASH_PREFIX_SIZE + 5, 'x'));
    WriteFile("empty", "");
    for (const uint64_t size : {uint64_t{1}, HASH_PREFIX_SIZE - 1, HASH_PREFIX_SIZE, HASH_PREFIX_SIZE + 1}) {
        WriteFile("size" + std::to_string(size), std::string(size, 'y'));
    }
    constexpr int MORE_THAN_A_BATCH = 150;
    for (int i = 0; i < MORE_THAN_A_BATCH; ++i) {
        WriteFile("f" + std::to_string(i), std::string(static_cast<size_t>(i) * 61, static_cast<char>('a' + i % 26)));
    }
    if (InMemory("short") == ENOSYS) GTEST_SKIP() << "this system cannot tell what it holds in memory";
    Walk();
    ASSERT_EQ(FileList.size(), 7u + MORE_THAN_A_BATCH);
    for (const FileRecord& record : FileList) {
        SCOPED_TRACE(NameOf(record));
        EXPECT_FALSE(PrefixUnread(record));
        ContentHash hash;
        EXPECT_EQ(HashFileContents(record, hash, HASH_PREFIX_SIZE), 0);
        EXPECT_EQ(record.prefixHash, hash.value);
    }
}

// In a tree partly in memory, the walk hashes what it finds there and leaves the rest to the
// hashing pass, also after long runs of files in memory (when it stops asking first); the
// copies are all found either way.
TEST_F(DedupeTest, InATreePartlyInMemoryTheRestIsLeftToTheHashingPass) {
    FreshScan();
    constexpr int COPIES = 150;
    const std::string content(2 * HASH_PREFIX_SIZE, 'c');
    std::set<std::string> evicted;
    for (int i = 0; i < COPIES; ++i) WriteFile("copy" + std::to_string(i), content);
    for (int i = 3; i < COPIES; i += 7) {
        const std::string name = "copy" + std::to_string(i);
        const int error = EvictPrefix(name);
        if (error == ENOSYS) GTEST_SKIP() << "this system cannot tell what it holds in memory";
        if (error == 0) evicted.insert(name);
    }
    if (evicted.empty()) GTEST_SKIP() << "this file system keeps its files in memory";
    Walk();
    ASSERT_EQ(FileList.size(), static_cast<size_t>(COPIES));
    for (const FileRecord& record : FileList) {
        SCOPED_TRACE(NameOf(record));
        if (evicted.count(NameOf(record)) > 0) {
            EXPECT_TRUE(PrefixUnread(record));
        }
    }
    const std::string earliest = PathOf(FileList.front());
    MarkSizeTwins();
    PruneAndHash();
    CapturedReport discarded;
    PairDuplicates();
    ASSERT_EQ(DuplicateList.size(), static_cast<size_t>(COPIES - 1));
    for (const Duplicate& duplicate : DuplicateList) EXPECT_EQ(PathOf(FileList[duplicate.kept]), earliest);
}

// Large files are read from one thread, chunk after chunk, or, when all of them is in
// memory, by ranges on several threads; either way only real copies are duplicates, however
// far into the files, or into which range, they differ.
TEST_F(DedupeTest, LargeFilesThatDifferOnlyPastTheirFirstWindowsAreToldApart) {
    // Sparse files leave most of their pages out of memory; written ones are held there.
    constexpr off_t SPARSE_SIZE = 40 << 20, WRITTEN_SIZE = 12 << 20;
    const struct {
        const char* name;
        bool written;
        off_t size;
        std::vector<std::pair<const char*, off_t>> differences;  // where each other file differs
    } cases[] = {
        {"sparse", false, SPARSE_SIZE, {{"c", 35 << 20}, {"d", SPARSE_SIZE - 1}}},
        {"in memory", true, WRITTEN_SIZE,
         {{"c", (1 << 20) + 5}, {"d", 6 << 20}, {"e", (11 << 20) + 3}, {"f", WRITTEN_SIZE - 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FreshScan();
        std::string bytes(static_cast<size_t>(c.size), '\0');
        for (size_t i = 0; i < bytes.size(); i += 4093) bytes[i] = static_cast<char>(i / 4093);
        auto write = [&](const char* name, off_t at, char byte) {
            if (!c.written) return WriteSparse(name, c.size, at, byte);
            std::string content = bytes;
            content[static_cast<size_t>(at)] = byte;
            WriteFile(name, content);
        };
        write("a", c.size - 7, 'x');
        write("b", c.size - 7, 'x');
        write("copy", c.size - 7, 'x');
        for (const auto& [name, at] : c.differences) write(name, at, 'y');
        if (c.written && InMemory("a") != ENOSYS) {
            // Under memory pressure the system may already have let go of pages just written:
            // reading the files brings them back, and a system that cannot hold them leaves
            // the in-memory comparison untested here.
            for (const char* name : {"a", "b", "copy"}) ReadFile(name);
            for (const auto& [name, at] : c.differences) ReadFile(name);
            if (InMemory("a") != 0) GTEST_SKIP() << "the system does not hold 12 MiB of written files in memory";
        }
        FindDuplicates();
        std::set<std::string> files{Path("a"), Path("b"), Path("copy")};
        ASSERT_EQ(DuplicateList.size(), 2u);
        std::set<std::string> found{PathOf(FileList[DuplicateList[0].kept])};
        for (const Duplicate& duplicate : DuplicateList) {
            found.insert(PathOf(duplicate.file));
            EXPECT_EQ(duplicate.kept, DuplicateList[0].kept);
        }
        EXPECT_EQ(found, files);
    }
}

// Files can change or vanish after the walk, whether it read their prefix or left that to the
// hashing pass; either way they are named and left out.
TEST_F(DedupeTest, FilesThatChangeOrVanishAfterTheWalkAreNamedAndLeftOut) {
    const struct {
        const char* name;
        void (*change)(DedupeTest&);
        const char* err;
    } cases[] = {
        {"changed", [](DedupeTest& t) { t.WriteFile("a/b/b", "CONTENT!"); },
         "Error: '%s' changed while it was being compared; it is left out\n"},
        {"vanished", [](DedupeTest& t) { std::remove(t.Path("a/b/b").c_str()); },
         "Error: Cannot read '%s'; it is left out (error 2: No such file or directory)\n"},
    };
    for (const auto& c : cases) {
        for (const bool walkReadPrefixes : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (walkReadPrefixes ? ", prefixes from the walk" : ", prefixes unread"));
            CopiesSizedUp({"a/a", "a/b/b"});
            if (!walkReadPrefixes) {
                for (FileRecord& record : FileList) record.prefixHash = 0;  // as when they were not in memory
            }
            c.change(*this);
            SetUpPlatform();
            CapturedReport discarded;
            testing::internal::CaptureStderr();
            PruneAndHash();
            PairDuplicates();
            const std::string err = testing::internal::GetCapturedStderr();
            std::string expected = c.err;
            expected.replace(expected.find("%s"), 2, Path("a/b/b"));
            EXPECT_EQ(err, expected);
            EXPECT_TRUE(DuplicateList.empty());
        }
    }
}

// Files can change between the hashing pass and the pairing; the pairing reads them again and
// settles each group on what is there then.
TEST_F(DedupeTest, FilesThatChangeOrVanishAfterHashingDropOutOfTheirGroup) {
    const struct {
        const char* name;
        void (*change)(DedupeTest&);
        const char* keptOfC;
        const char* changed;
        const char* err;
    } cases[] = {
        {"kept file rewritten", [](DedupeTest& t) {
             t.WriteFile("a/a", "CHANGED");
             const timespec later[2] = {{0, UTIME_OMIT}, {1, 0}};
             utimensat(AT_FDCWD, t.Path("a/a").c_str(), later, 0);
         }, "a/b/b", "a/a", "Error: '%s' changed while it was being compared; it is left out\n"},
        {"candidate removed", [](DedupeTest& t) { std::remove(t.Path("a/b/b").c_str()); }, "a/a", "a/b/b",
         "Error: Cannot read '%s'; it is left out (error 2: No such file or directory)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CopiesSizedUp({"a/a", "a/b/b", "a/b/c/c"});
        PruneAndHash();
        c.change(*this);
        SetUpPlatform();
        CapturedReport discarded;
        testing::internal::CaptureStderr();
        PairDuplicates();
        std::string expected = c.err;
        expected.replace(expected.find("%s"), 2, Path(c.changed));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);
        ASSERT_EQ(DuplicateList.size(), 1u);
        EXPECT_EQ(PathOf(DuplicateList[0].file), Path("a/b/c/c"));
        EXPECT_EQ(PathOf(FileList[DuplicateList[0].kept]), Path(c.keptOfC));
    }
}

// A group too large to hold open at once is split by the keyed hash first, or, of empty files,
// only checked; a member that vanishes or changes after the prefix pass is named and left out
// there too, the earliest of the rest stays and every other one is its duplicate.
TEST_F(DedupeTest, MembersOfALargeGroupThatChangeOrVanishAreNamedAndLeftOut) {
    constexpr int COPIES = 40;  // more than MAX_OPEN_PER_GROUP
    std::vector<std::string> names;
    for (int i = 0; i < COPIES; ++i) names.push_back("a/c" + std::to_string(i));
    for (const std::string content : {"content", ""}) {
        SCOPED_TRACE(content.empty() ? "empty files" : "files with content");
        FreshScan();
        for (const std::string& name : names) WriteFile(name, content);
        Walk();
        MarkSizeTwins();
        PruneAndHash();
        ASSERT_EQ(FileList.size(), static_cast<size_t>(COPIES));
        const std::string vanished = PathOf(FileList[0]);
        const std::string changed = PathOf(FileList[5]);
        const std::string earliest = PathOf(FileList[1]);
        std::remove(vanished.c_str());
        WriteFile(changed.substr(root.size() + 1), "CONTENT");
        SetUpPlatform();
        CapturedReport discarded;
        testing::internal::CaptureStderr();
        PairDuplicates();
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Error: Cannot read '" + vanished + "'; it is left out (error 2: No such file or directory)\n"
                  "Error: '" + changed + "' changed while it was being compared; it is left out\n");
        ASSERT_EQ(DuplicateList.size(), static_cast<size_t>(COPIES - 3));
        for (const Duplicate& duplicate : DuplicateList) EXPECT_EQ(PathOf(FileList[duplicate.kept]), earliest);
    }
}

}  // namespace
