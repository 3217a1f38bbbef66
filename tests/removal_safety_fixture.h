// The removal's tests against hostile and unusual set-ups share this fixture: mounts made for
// a test are undone after it, and a small file system can be filled to its last name.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "tests/temp_tree.h"

// How the tests mount mergerfs. It numbers files as libfuse does: a file keeps its number only
// while the kernel remembers it, and the kernel forgets files when memory runs short, so that
// on a busy machine a file or directory that did not change shows under another identity in
// the middle of a run. The program then rightly leaves it out, as no longer what was found.
// These tests are about what a view shows while it keeps its numbers, so it keeps them.
constexpr const char* MERGERFS = "mergerfs -o cache.files=off,noforget";

class RemovalSafetyTest : public TempTreeTest {
protected:
    static bool CommandWorks(const std::string& command) {
        return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
    }
    void TearDown() override {
        for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
        TempTreeTest::TearDown();
    }
    // Runs `command` (with {src} and {dst} as given) to mount `dst`; false when it cannot.
    bool Mount(const std::string& command) {
        if (geteuid() != 0 || !CommandWorks(command)) return false;
        return true;
    }
    void Mounted(const std::string& relative) { mounts.push_back(Path(relative)); }
    // Mounts a small ext4 image on "fs", lets `fill` write the files, then fills the disk and
    // the last block of the directory `full` (under the tree) with hidden names, so that no
    // longer name fits there. False, with the reason in `skip`, where that cannot be done.
    template <typename Fill>
    bool MakeFullDisk(Fill fill, const std::string& full, std::string& skip) {
        const std::string image = Path("image");
        MakeDir("fs");
        if (!CommandWorks("truncate -s 2M " + image + " && mkfs.ext4 -q -m 0 -b 1024 -O ^dir_index " + image) ||
            !Mount("mount -o loop " + image + " " + Path("fs"))) {
            skip = "a loop mount needs root and e2fsprogs";
            return false;
        }
        Mounted("fs");
        fill();
        CommandWorks("dd if=/dev/zero of=" + Path("fs/.filler") + " bs=4k");
        for (int i = 0; i < 100000; ++i) {
            const int fd = open(Path(full + "/.n" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0644);
            if (fd < 0) break;
            close(fd);
        }
        if (rename(Path(full + "/.n0").c_str(), Path(full + "/.sorvane-probe-name").c_str()) == 0 || errno != ENOSPC) {
            skip = "the directory still has room";
            return false;
        }
        return true;
    }
    std::multiset<std::string> ContentsUnder(const std::string& relative) const {
        std::multiset<std::string> found;
        for (const auto& [path, content] : Contents()) {
            if (path.rfind(relative + "/", 0) == 0) found.insert(content);
        }
        return found;
    }
    std::vector<std::string> mounts;
};
