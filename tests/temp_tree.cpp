/*
 * Gives each test a directory of its own, fills it with real files and reads it back. SetUp makes
 * `root`, and the helpers take paths relative to it and resolve them through Path. Contents and
 * DistinctContents take a picture of the tree that a test can compare before and after a run.
 * TearDown and FreshTree share RemoveTree, which also copes with directories a test has locked.
 */
#include "tests/temp_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

void TempTreeTest::SetUp() {
    std::string pattern = (fs::temp_directory_path() / "sorvane-test-XXXXXX").string();
    // mkdtemp writes the final name over the X's in place, so `pattern` then holds the real path.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root = pattern;
}

namespace {

// Gives back every permission a test took away, so that removal cannot fail, and removes.
void RemoveTree(const std::string& root) {
    std::error_code ignored;
    // The iterator opens a directory only when it is advanced past its entry, so the chmod in the
    // body comes in time for the descent.
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
        // is_directory follows links, and so does chmod: without the second test, a link would
        // change the mode of a directory outside the tree.
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) chmod(it->path().c_str(), 0755);
    }
    chmod(root.c_str(), 0755);
    fs::remove_all(root, ignored);
}

}  // namespace

void TempTreeTest::TearDown() { RemoveTree(root); }

// The new root has the old path but is private again, so OpenToEveryone has to be called after
// this, not before.
void TempTreeTest::FreshTree() {
    RemoveTree(root);
    ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
}

std::string TempTreeTest::Path(const std::string& relative) const { return root + "/" + relative; }

void TempTreeTest::MakeDir(const std::string& relative) { fs::create_directories(Path(relative)); }

void TempTreeTest::WriteFile(const std::string& relative, const std::string& content) {
    fs::create_directories(fs::path(Path(relative)).parent_path());
    std::ofstream out(Path(relative), std::ios::binary);
    out << content;
    ASSERT_TRUE(out.good()) << relative;
}

// ftruncate leaves a hole that reads as zeros. With a size of 1000 and the tail "end", only bytes
// 997 to 999 are written. `size` must be at least the length of `tail`, or the offset falls below
// zero.
void TempTreeTest::WriteSparseFile(const std::string& relative, uint64_t size, const std::string& tail) {
    fs::create_directories(fs::path(Path(relative)).parent_path());
    const int fd = open(Path(relative).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    if (!tail.empty()) {
        ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(size - tail.size())),
                  static_cast<ssize_t>(tail.size()));
    }
    close(fd);
}

void TempTreeTest::WriteSparseDuplicate(uint64_t size, const std::string& tail) {
    WriteSparseFile("d/big", size, tail);
    WriteSparseFile("d/s/big-copy", size, tail);
}

Duplicated TempTreeTest::WriteDuplicated(const std::string& kept, const std::vector<std::string>& copies,
                                         const std::string& content) {
    WriteFile(kept, content);
    for (const std::string& copy : copies) WriteFile(copy, content);
    return {kept, copies, content};
}

// A missing file reads as an empty string, just like an empty one; Exists tells them apart.
std::string TempTreeTest::ReadFile(const std::string& relative) const {
    std::ifstream in(Path(relative), std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// lstat does not follow links, so a link whose target is gone still exists.
bool TempTreeTest::Exists(const std::string& relative) const {
    struct stat st;
    return lstat(Path(relative).c_str(), &st) == 0;
}

std::map<std::string, std::string> TempTreeTest::Contents() const {
    std::map<std::string, std::string> contents;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // is_regular_file looks through links, so they are ruled out separately; linked
        // directories are not entered either. What lies outside the tree is thus never counted as
        // its content.
        if (entry.is_regular_file() && !entry.is_symlink()) {
            const std::string relative = fs::relative(entry.path(), root).string();
            contents[relative] = ReadFile(relative);
        }
    }
    return contents;
}

std::set<std::string> TempTreeTest::DistinctContents() const {
    std::set<std::string> contents;
    for (const auto& [path, content] : Contents()) contents.insert(content);
    return contents;
}

// The order is readdir's, unsorted. A directory that cannot be opened gives an empty list.
std::vector<std::string> ListingOrderOf(const std::string& dir) {
    std::vector<std::string> names;
    DIR* listing = opendir(dir.c_str());
    if (listing == nullptr) return names;
    while (const dirent* entry = readdir(listing)) {
        if (entry->d_name[0] != '.') names.push_back(entry->d_name);
    }
    closedir(listing);
    return names;
}

std::vector<std::string> TempTreeTest::ListingOrder(const std::string& relative) const {
    return ListingOrderOf(Path(relative));
}

int TempTreeTest::MakeSocket(const std::string& relative) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = Path(relative);
    // The path needs room for its closing zero, which the zeroed `address` supplies; a longer one
    // is refused rather than cut.
    if (path.size() >= sizeof address.sun_path) return -1;
    path.copy(address.sun_path, path.size());
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    if (sock >= 0 && bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(sock);
        return -1;
    }
    return sock;
}

void TempTreeTest::OpenToEveryone() { chmod(root.c_str(), 0755); }
