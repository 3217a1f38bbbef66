// The packed record: names kept byte for byte in the name store, and the device of a file that
// lies on another device than its directory.
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/chunked_list.h"
#include "base/name_store.h"
#include "base/platform/platform.h"
#include "base/scan_state.h"
#include "tests/run_sorvane.h"
#include "tests/temp_tree.h"
#include "walk/browse_directory.h"

namespace {

// Names of every length a system gives, in any bytes, enough of them to fill several chunks of
// the store, so that some would straddle a chunk's end if the store let them.
TEST(NameStoreTest, EveryNameReadsBackAsItsOwnBytesAcrossChunks) {
    std::vector<std::string> names;
    std::vector<FileRecord> records;
    size_t bytes = 0;
    for (size_t i = 0; bytes < 3 * NAME_CHUNK_SIZE + NAME_CHUNK_SIZE / 2; ++i) {
        std::string name(1 + (i * 37) % 255, '\0');
        for (size_t k = 0; k < name.size(); ++k) name[k] = static_cast<char>(1 + (i + k * 131) % 255);
        bytes += name.size();
        FileRecord record;
        SetName(record, name);
        names.push_back(std::move(name));
        records.push_back(record);
    }
    for (size_t i = 0; i < names.size(); ++i) ASSERT_EQ(NameOf(records[i]), names[i]) << i;
    const FileRecord copy = records.back();  // a record is a plain value: its copy names the same
    EXPECT_EQ(NameOf(copy), names.back());
    FileRecord empty;
    EXPECT_EQ(NameOf(empty), "") << "a record never given a name";
    SetName(empty, "");
    EXPECT_EQ(NameOf(empty), "");
    EXPECT_NE(empty.nameAt, records.back().nameAt) << "an empty name takes a place of its own";
}

// The lists of records hold as many as the scan makes, in order, across the ends of their
// chunks, whatever is taken from their front or cut from their end.
TEST(ChunkedListTest, RecordsStayInOrderAcrossChunksAsTheListGrowsAndShrinks) {
    constexpr size_t CHUNK = ChunkedList<uint64_t>::CHUNK;
    const struct {
        size_t pushed;
        size_t popped;  // from the front
        size_t kept;    // of the rest, cut at the end
    } cases[] = {
        {0, 0, 0}, {1, 0, 1}, {CHUNK, 0, CHUNK}, {CHUNK + 1, 1, CHUNK - 1}, {3 * CHUNK + 5, CHUNK, CHUNK},
        {3 * CHUNK + 5, CHUNK - 1, CHUNK + 1}, {2 * CHUNK, 2 * CHUNK, 0}, {2 * CHUNK + 3, 3, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.pushed) + " " + std::to_string(c.popped) + " " + std::to_string(c.kept));
        ChunkedList<uint64_t> list;
        for (uint64_t i = 0; i < c.pushed; ++i) list.push_back(i);
        for (size_t i = 0; i < c.popped; ++i) list.pop_front();
        list.erase(list.begin() + static_cast<long>(c.kept), list.end());
        ASSERT_EQ(list.size(), c.kept);
        for (size_t i = 0; i < c.kept; ++i) ASSERT_EQ(list[i], c.popped + i) << i;
        for (uint64_t i = 0; i < CHUNK + 2; ++i) list.push_back(c.pushed + i);  // grows again after it
        const std::vector<uint64_t> all(list.begin(), list.end());
        ASSERT_EQ(all.size(), c.kept + CHUNK + 2);
        for (size_t i = 0; i < all.size(); ++i) {
            ASSERT_EQ(all[i], i < c.kept ? c.popped + i : c.pushed + i - c.kept) << i;
        }
        const ChunkedList<uint64_t> copy = list;
        EXPECT_TRUE(std::equal(copy.begin(), copy.end(), list.begin(), list.end()));
    }
}

// Records taken from the front of a list and put back at its end, some left out, as the
// duplicates leave the list of files, come out in order, whatever chunks they go round in.
TEST(ChunkedListTest, RecordsThatGoRoundTheListKeepTheirOrder) {
    constexpr size_t CHUNK = ChunkedList<uint64_t>::CHUNK;
    for (size_t pushed : {size_t{1}, CHUNK, 3 * CHUNK + 7}) {
        for (size_t every : {size_t{1}, size_t{2}, size_t{1000}}) {  // every n-th record leaves
            SCOPED_TRACE(std::to_string(pushed) + " " + std::to_string(every));
            ChunkedList<uint64_t> list;
            for (uint64_t i = 0; i < pushed; ++i) list.push_back(i);
            std::vector<uint64_t> expected;
            for (uint64_t i = 0; i < pushed; ++i) {
                if (i % every != 0) {
                    list.push_back(list.front());
                    expected.push_back(i);
                }
                list.pop_front();
            }
            list.shrink_to_fit();
            EXPECT_EQ(std::vector<uint64_t>(list.begin(), list.end()), expected);
        }
    }
}

FileStatus StatusOn(uint64_t device, uint64_t inode) {
    FileStatus status;
    status.regular = true;
    status.device = device;
    status.inode = inode;
    status.size = 10;
    return status;
}

TEST(DeviceOfTest, AFileOnItsDirectorysDeviceAndFilesOnOthersEachReadTheirOwn) {
    DirectoryQueue.assign(2, {});
    DirectoryQueue[0] = {"/one", 101, 1};
    DirectoryQueue[1] = {"/two", 102, 2};
    const struct {
        uint32_t directory;
        uint64_t device;
    } cases[] = {{0, 101}, {1, 102}, {0, 102}, {1, 101}, {0, 0xFFFF'FFFF'FFFF'FF01u}, {1, 0xFFFF'FFFF'FFFF'FF01u}};
    std::vector<FileRecord> records;
    for (const auto& c : cases) records.push_back(RecordOf("f", c.directory, StatusOn(c.device, 5), WallClockNs()));
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(DeviceOf(records[i]), cases[i].device) << i;
        EXPECT_EQ(DirectoryOf(records[i]), cases[i].directory) << i;
    }
    DirectoryQueue.clear();
}

bool CommandWorks(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A file mounted over a file of the tree lies on another device than its directory.
class OtherDeviceTest : public TempTreeTest {
protected:
    void TearDown() override {
        if (!mounted.empty()) umount2(mounted.c_str(), MNT_DETACH);
        if (!outside.empty()) CommandWorks("umount -l " + outside + "; rmdir " + outside);
        TempTreeTest::TearDown();
    }
    // Makes d/a and d/b, both holding `content`, with d/b a file of a tmpfs mounted over it.
    bool MountFileFromAnotherDevice(const std::string& content) {
        if (geteuid() != 0) return false;
        WriteFile("d/a", content);
        WriteFile("d/b", "");
        char dir[] = "/tmp/sorvane-device-XXXXXX";
        if (mkdtemp(dir) == nullptr) return false;
        outside = dir;
        if (!CommandWorks("mount -t tmpfs tmpfs " + outside)) return false;
        std::ofstream(outside + "/b", std::ios::binary) << content;
        if (!CommandWorks("mount --bind " + outside + "/b " + Path("d/b"))) return false;
        mounted = Path("d/b");
        return true;
    }
    std::string outside, mounted;
};

TEST_F(OtherDeviceTest, AFileOnAnotherDeviceThanItsDirectoryIsComparedAsAnyOther) {
    if (!MountFileFromAnotherDevice("the same bytes")) GTEST_SKIP() << "mounting needs root";
    const std::vector<std::string> order = ListingOrder("d");
    ASSERT_EQ(order.size(), 2u);
    const SorvaneRun run = RunSorvane({Path("d")}, {.input = "n\n"});
    EXPECT_NE(run.out.find("1: " + Path("d/" + order[1]) + " [14]  (" + Path("d/" + order[0]) + ")"), std::string::npos)
        << run.out;
    EXPECT_EQ(run.err.find("changed"), std::string::npos) << run.err;
}

// Run in a child process: it fills the process-wide table of devices, which no later test of
// this process could undo.
void WalkWithTheTableOfDevicesFull(const std::string& root) {
    DirectoryQueue.assign(1, {"/full"});
    for (uint64_t device = 1u << 30; RecordCanHold(0, StatusOn(device, 1)); ++device) {
        RecordOf("x", 0, StatusOn(device, 1), 0);
    }
    DirectoryQueue.assign(1, {root});
    FileList.clear();
    WalkDirectoryQueue();
    std::exit(FileList.size() == 1 && NameOf(FileList[0]) == "a" ? 0 : 1);
}

TEST_F(OtherDeviceTest, AFileWhoseDeviceFindsNoRoomIsNamedAndLeftOut) {
    if (!MountFileFromAnotherDevice("the same bytes")) GTEST_SKIP() << "mounting needs root";
    EXPECT_EXIT(WalkWithTheTableOfDevicesFull(Path("d")), ::testing::ExitedWithCode(0),
                "'.*/d/b' is left out: too many of the files found lie on a file system other than their directory's");
}

}  // namespace
