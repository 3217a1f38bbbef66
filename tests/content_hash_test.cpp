// The content hash: its values, its reads, and the fast kernel against the definition.
#include <cerrno>
#include <random>

#include <gtest/gtest.h>

#include "base/platform/platform.h"
#include "base/scan_state.h"
#include "dedupe/content_hash.h"
#include "base/hash_kernel.h"
#include "tests/temp_tree.h"

namespace {

// Supplies real files in a temporary tree and the records made from them, so the tests hash
// through the same FileRecord path as a scan. Each helper call takes a new record, because a
// record describes the file only as it was when opened.
class ContentHashTest : public TempTreeTest {
protected:
    // Makes the root the only queued directory, since the record refers to its directory by index
    // 0. Earlier records stay usable, as each call queues the same root.
    FileRecord RecordOfFile(const std::string& relative) {
        DirectoryQueue.assign(1, {root});
        FileStatus status;
        int fd = -1;
        EXPECT_EQ(OpenForReading(JoinPath(root, relative), status, fd), 0);
        CloseFile(fd);
        return RecordOf(relative, 0, status, WallClockNs());
    }
    // The hash of a file holding `content`, which must be read without an error.
    ContentHash Hash(const std::string& content) {
        WriteFile("f", content);
        ContentHash hash;
        EXPECT_EQ(HashFileContents(RecordOfFile("f"), hash), 0) << content.size();
        return hash;
    }
    // Hands the error back unchecked, for records whose hashing is meant to fail.
    int ErrorOfHashing(const FileRecord& record) {
        ContentHash hash;
        return HashFileContents(record, hash);
    }
};

// Takes one draw per byte and keeps its low eight bits, so a fixed seed gives the same content on
// every run.
std::string RandomBytes(std::mt19937_64& random, size_t length) {
    std::string bytes(length, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
}

// A view into the string, not a copy: it holds only while the string lives unmodified.
const unsigned char* Bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The hash is a polynomial in base 255 with the first byte most significant. A file of exactly one
// chunk must cost one read, with no further read to find the end; one byte more makes it two.
TEST_F(ContentHashTest, ValuesAndReadCountsOfTheDefinition) {
    const struct {
        std::string content;
        uint64_t hash;
        unsigned long reads;
    } cases[] = {
        {"", 0, 0},
        {"A", 65, 1},
        {"abc", 97 * 65025 + 98 * 255 + 99, 1},
        {std::string(READ_CHUNK_SIZE, '\0'), 0, 1},
        {std::string(READ_CHUNK_SIZE, '\0') + "\x01", 1, 2},
    };
    for (const auto& c : cases) {
        const ContentHash hash = Hash(c.content);
        EXPECT_EQ(hash.value, c.hash) << c.content.size();
        EXPECT_EQ(hash.reads, c.reads) << c.content.size();
    }
    // A literal, worked out apart from the table's formula: 6307425 + 24990 + 99.
    EXPECT_EQ(Hash("abc").value, 6332514u);
}

TEST_F(ContentHashTest, DifferentEndingsOfEqualLengthCanHashAlike) {
    // The last two bytes add 0 * 255 + 255 here and 1 * 255 + 0 below, both 255. The explicit
    // length 13 keeps the zero bytes, at which a plain literal would end.
    const uint64_t zeroThenFull = Hash(std::string("same prefix\x00\xff", 13)).value;
    const uint64_t oneThenZero = Hash(std::string("same prefix\x01\x00", 13)).value;
    EXPECT_EQ(zeroThenFull, oneThenZero);
}

TEST_F(ContentHashTest, FileOfFourGibibytesAndTenBytesIsHashedOverItsWholeContent) {
    const std::string tail = "0123456789";
    // 4294967306 bytes: a size cut to 32 bits would come out as 10 and miss nearly all of the
    // file.
    const uint64_t size = (uint64_t{1} << 32) + tail.size();
    WriteSparseFile("big", size, tail);
    ContentHash hash;
    EXPECT_EQ(HashFileContents(RecordOfFile("big"), hash), 0);
    EXPECT_EQ(hash.value, ExtendHashPlain(0, Bytes(tail), tail.size()));  // leading zeros add nothing
    EXPECT_EQ(hash.reads, (size + READ_CHUNK_SIZE - 1) / READ_CHUNK_SIZE);  // a read a chunk, the last one short
}

TEST_F(ContentHashTest, FileThatIsNotAsRecordedIsNeverHashedAsComplete) {
    WriteFile("f", "content");
    // Taken before "f" is rewritten below, so it records 7 bytes where 16 will be found.
    FileRecord grown = RecordOfFile("f");
    FileRecord missing = grown;
    WriteFile("g", "content");
    FileRecord replaced = RecordOfFile("g");
    WriteFile("f", "content and more");
    SetName(missing, "absent");
    EXPECT_EQ(ErrorOfHashing(grown), FILE_CHANGED_ERROR);
    EXPECT_EQ(ErrorOfHashing(missing), ENOENT);
    // Only the inode is altered, as if another file of the same size and times had taken the name.
    replaced.inode += 1;
    EXPECT_EQ(ErrorOfHashing(replaced), FILE_CHANGED_ERROR);
}

TEST(ReadErrorTest, EveryReasonIsKeptAndNoneIsCutDownToAnother) {
    const struct {
        int error;
        int16_t kept;
    } cases[] = {
        {0, 0}, {ENOENT, ENOENT}, {EIO, EIO}, {FILE_CHANGED_ERROR, FILE_CHANGED_ERROR},
        {SIZE_UNTOLD_ERROR, SIZE_UNTOLD_ERROR},
        {WINDOWS_ERROR_BASE + 1921, WINDOWS_ERROR_BASE + 1921},  // Windows' own codes, every one of them
        {WINDOWS_ERROR_BASE + MAX_KEPT_WINDOWS_ERROR, WINDOWS_ERROR_BASE + MAX_KEPT_WINDOWS_ERROR},
        {65536 + ENOENT, EIO},  // would read as ENOENT if cut to 16 bits
        {-65536 - 1, EIO},      // would read as FILE_CHANGED_ERROR
    };
    for (const auto& c : cases) {
        FileRecord record;
        SetReadError(record, c.error);
        EXPECT_EQ(record.readError, c.kept) << c.error;
    }
}

TEST(HashKernelTest, FastFormsEqualTheDefinitionOnEveryLengthAndStart) {
    std::mt19937_64 random(42);
    const std::string data = RandomBytes(random, 1024);
    for (size_t length = 0; length <= 600; ++length) {
        // Odd offsets shift the data's alignment; the furthest byte reached, 31 + 600, stays
        // within the 1024.
        for (size_t start : {size_t{0}, size_t{1}, size_t{7}, size_t{31}}) {
            // A new seed each time also checks that a hash already begun is carried on correctly.
            const uint64_t seed = random();
            const uint64_t expected = ExtendHashPlain(seed, Bytes(data) + start, length);
            ASSERT_EQ(ExtendHash(seed, Bytes(data) + start, length), expected) << length << " at " << start;
            ASSERT_EQ(ExtendHashPortable(seed, Bytes(data) + start, length), expected) << length;
        }
    }
    const std::string ones(4096, '\xff');  // the largest value of every folded piece
    EXPECT_EQ(ExtendHash(3, Bytes(ones), ones.size()), ExtendHashPlain(3, Bytes(ones), ones.size()));
}

TEST_F(ContentHashTest, ChunkedFileHashEqualsTheDefinitionAcrossChunkBoundaries) {
    std::mt19937_64 random(7);
    // Just under one chunk, just over one, and three full chunks with a short fourth, so the hash
    // must carry across each boundary to match the single pass.
    for (size_t length : {READ_CHUNK_SIZE - 1, READ_CHUNK_SIZE + 1, 3 * READ_CHUNK_SIZE + 129}) {
        const std::string content = RandomBytes(random, length);
        EXPECT_EQ(Hash(content).value, ExtendHashPlain(0, Bytes(content), content.size())) << length;
    }
}

}  // namespace
