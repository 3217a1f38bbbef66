// The removal on several threads is tested on trees of many sibling directories, each copy's
// kept file in a directory of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/temp_tree.h"

class RemovalThreadsTest : public TempTreeTest {
protected:
    std::string Content(int dir, int file) const { return "content " + std::to_string(dir) + "/" + std::to_string(file); }
    // keep/k<d>/f<f> and copies/c<d>/f<f> for `dirs` directories of `files` files: every copy's
    // kept file is in a directory of its own. copies/mixed holds one more copy of a file of
    // each keep/ directory, so that its kept files lie in many directories. Given in the order
    // of Trees(), keep/ is walked first, so its files are the kept ones.
    void MakeSiblingTrees(int dirs, int files) {
        for (int d = 0; d < dirs; ++d) {
            for (int f = 0; f < files; ++f) {
                WriteDuplicated("keep/k" + std::to_string(d) + "/f" + std::to_string(f),
                                {"copies/c" + std::to_string(d) + "/f" + std::to_string(f)}, Content(d, f));
            }
            WriteFile("copies/mixed/m" + std::to_string(d), Content(d, 0));
        }
    }
    std::vector<std::string> Trees() const { return {Path("keep"), Path("copies")}; }
    // Waits until the first copy of any of the directories of MakeSiblingTrees is gone.
    bool WaitForAFirstRemoval(int dirs) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (std::chrono::steady_clock::now() < deadline) {
            for (int d = 0; d < dirs; ++d) {
                if (!Exists("copies/c" + std::to_string(d) + "/f0")) return true;
            }
        }
        return false;
    }
    // The bytes of the copies made by MakeSiblingTrees.
    uint64_t CopiedBytes(int dirs, int files) const {
        uint64_t bytes = 0;
        for (int d = 0; d < dirs; ++d) {
            for (int f = 0; f < files; ++f) bytes += Content(d, f).size();
            bytes += Content(d, 0).size();
        }
        return bytes;
    }
};
