// A temporary directory tree of real files for one test, removed afterwards.
#ifndef SORVANE_TESTS_TEMP_TREE_H_
#define SORVANE_TESTS_TEMP_TREE_H_

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// The unprivileged user that tests of permissions run as (root ignores permissions).
constexpr unsigned UNPRIVILEGED_UID = 65534;
constexpr unsigned UNPRIVILEGED_GID = 65534;

// A file and its duplicates as WriteDuplicated wrote them, by paths relative to the tree.
struct Duplicated {
    std::string kept;                 // found first by the walk, so kept on a yes (KeptCopyOf)
    std::vector<std::string> copies;  // the ones a yes removes
    std::string content;              // what each of them holds
    const std::string& copy() const { return copies.front(); }
};

// The names of the directory `dir` (an absolute path) that do not start with a dot, in the
// order the system lists them.
std::vector<std::string> ListingOrderOf(const std::string& dir);

class TempTreeTest : public ::testing::Test {
public:
    void SetUp() override;
    void TearDown() override;

    // Empties the tree, for the next case of a table.
    void FreshTree();
    // Absolute path of `relative` inside the tree.
    std::string Path(const std::string& relative) const;
    void MakeDir(const std::string& relative);
    void WriteFile(const std::string& relative, const std::string& content);
    // A file of `size` bytes that takes no disk space: zeros, with `tail` written at its end.
    void WriteSparseFile(const std::string& relative, uint64_t size, const std::string& tail = "");
    // A large duplicate that takes no disk space: d/big, kept, and d/s/big-copy, each `size`
    // bytes of zeros ending in `tail`; for runs that must still be reading when something
    // happens to them.
    void WriteSparseDuplicate(uint64_t size, const std::string& tail = "end");
    // Writes `content` to `kept` and to each of `copies`. The file the walk finds first is the
    // one kept, and the walk goes level by level, through the starting directories in their
    // order within a level: so `kept` must lie higher than every copy, or as high and under an
    // earlier starting directory. The defaults: d/kept and, a level below it, d/s/copy, both
    // holding "content" (7 bytes).
    Duplicated WriteDuplicated(const std::string& kept = "d/kept", const std::vector<std::string>& copies = {"d/s/copy"},
                               const std::string& content = "content");
    std::string ReadFile(const std::string& relative) const;
    bool Exists(const std::string& relative) const;
    // Every regular file under the tree (relative path to content), hidden ones included.
    std::map<std::string, std::string> Contents() const;
    // The contents found in the tree, each once: what no run may lose the last copy of.
    std::set<std::string> DistinctContents() const;
    // The visible names of a directory of the tree in the order the system lists them.
    std::vector<std::string> ListingOrder(const std::string& relative) const;
    // A Unix socket bound at `relative`, for the walk to meet; the caller closes the returned
    // descriptor, or -1 when it could not be made.
    int MakeSocket(const std::string& relative);
    // Lets the unprivileged user into the tree (it is made under a private temporary folder).
    void OpenToEveryone();

    std::string root;
};

#endif  // SORVANE_TESTS_TEMP_TREE_H_
