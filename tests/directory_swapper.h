// Directories of a tree that another program swaps for links to outside directories of the
// same names and bytes, again and again, while a run walks and removes; what such a run must
// still keep, in the tree and outside it.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/platform/platform.h"
#include "tests/run_sorvane.h"
#include "tests/temp_tree.h"

inline constexpr int SWAPPED_PAIRS = 40;
inline constexpr int COPIES_PER_DIRECTORY = 4;

// The bytes of the j-th file that the tree keeps: every swapped directory, and every outside
// directory a link leads to, holds a copy of each.
inline std::string KeptContent(int j) { return "kept content " + std::to_string(j) + "\n"; }

class WalkSwapTest : public TempTreeTest {
protected:
    // tree/k<j>, found first and so kept; tree/swap/s<i> a real directory of copies with a
    // unique file, and the same again in deep/ beneath it; tree/swap/l<i> a link to outside/o<i>,
    // which has the same names and bytes. The swapper exchanges s<i> and l<i> again and again.
    void MakeTrees(bool swapperUnprivileged) {
        for (int j = 0; j < COPIES_PER_DIRECTORY; ++j) WriteFile("tree/k" + std::to_string(j), KeptContent(j));
        for (int i = 0; i < SWAPPED_PAIRS; ++i) {
            const std::string n = std::to_string(i);
            for (const std::string& dir : {"tree/swap/s" + n, "tree/swap/s" + n + "/deep", "outside/o" + n,
                                           "outside/o" + n + "/deep"}) {
                for (int j = 0; j < COPIES_PER_DIRECTORY; ++j) WriteFile(dir + "/f" + std::to_string(j), KeptContent(j));
                WriteFile(dir + "/unique", "only in " + dir + "\n");
            }
            ASSERT_EQ(symlink(Path("outside/o" + n).c_str(), Path("tree/swap/l" + n).c_str()), 0);
        }
        if (swapperUnprivileged) {
            OpenToEveryone();
            GiveToUnprivilegedUser("tree/swap");
        }
    }

    void GiveToUnprivilegedUser(const std::string& relative) {
        ASSERT_EQ(lchown(Path(relative).c_str(), UNPRIVILEGED_UID, UNPRIVILEGED_GID), 0);
        for (const std::string& name : ListingOrder(relative)) {
            struct stat st;
            const std::string child = relative + "/" + name;
            ASSERT_EQ(lstat(Path(child).c_str(), &st), 0);
            if (S_ISDIR(st.st_mode)) {
                GiveToUnprivilegedUser(child);
            } else {
                ASSERT_EQ(lchown(Path(child).c_str(), UNPRIVILEGED_UID, UNPRIVILEGED_GID), 0);
            }
        }
    }

    // The files under `prefix` in `before` that are gone or hold other bytes in `now`.
    static std::vector<std::string> Touched(const std::string& prefix, const std::map<std::string, std::string>& before,
                                            const std::map<std::string, std::string>& now) {
        std::vector<std::string> touched;
        for (const auto& [path, content] : before) {
            if (path.rfind(prefix, 0) != 0) continue;
            const auto found = now.find(path);
            if (found == now.end() || found->second != content) touched.push_back(path);
        }
        return touched;
    }

    // The contents of files under `prefix` in `before` that no file under it holds in `now`.
    static std::vector<std::string> Lost(const std::string& prefix, const std::map<std::string, std::string>& before,
                                         const std::map<std::string, std::string>& now) {
        std::set<std::string> held;
        for (const auto& [path, content] : now) {
            if (path.rfind(prefix, 0) == 0) held.insert(content);
        }
        std::set<std::string> lost;
        for (const auto& [path, content] : before) {
            if (path.rfind(prefix, 0) == 0 && held.count(content) == 0) lost.insert(content);
        }
        return {lost.begin(), lost.end()};
    }

    // The lines naming a directory that was not entered, other than the swapped ones and for
    // the reason a swap gives.
    std::vector<std::string> NotEnteredOutsideTheSwaps(const std::string& err) const {
        const std::string notEntering = "Warning: Not entering '";
        const std::string reason = "': it is no longer the directory that was found there (it, or one above it, "
                                   "was replaced, for instance by a link)";
        std::vector<std::string> others;
        for (size_t at = 0, end; at < err.size(); at = end + 1) {
            end = err.find('\n', at);
            if (end == std::string::npos) end = err.size();
            const std::string line = err.substr(at, end - at);
            if (line.rfind(notEntering, 0) != 0) continue;
            const bool swapped = line.rfind(notEntering + Path("tree/swap/"), 0) == 0;
            if (!swapped || line.size() < reason.size() || line.compare(line.size() - reason.size(), reason.size(), reason) != 0) {
                others.push_back(line);
            }
        }
        return others;
    }

    // Starts a process that exchanges each s<i> with its l<i> in a loop until it is killed, and
    // returns once it has gone round once, so that it is at work before the walk starts.
    pid_t StartSwapper(bool unprivileged) {
        std::vector<std::string> real, links;
        for (int i = 0; i < SWAPPED_PAIRS; ++i) {
            real.push_back("s" + std::to_string(i));
            links.push_back("l" + std::to_string(i));
        }
        const int swapDir = open(Path("tree/swap").c_str(), O_RDONLY | O_DIRECTORY);
        int ready[2];
        if (swapDir < 0 || pipe(ready) != 0) return -1;
        const pid_t pid = fork();
        if (pid == 0) {
            close(ready[0]);
            if (unprivileged && (setgroups(0, nullptr) != 0 || setgid(UNPRIVILEGED_GID) != 0 ||
                                 setuid(UNPRIVILEGED_UID) != 0)) {
                _exit(126);
            }
            for (bool first = true;; first = false) {
                for (int i = 0; i < SWAPPED_PAIRS; ++i) {
                    if (renameat2(swapDir, real[i].c_str(), swapDir, links[i].c_str(), RENAME_EXCHANGE) != 0) _exit(125);
                }
                if (first && (write(ready[1], "r", 1) != 1 || close(ready[1]) != 0)) _exit(124);
            }
        }
        close(swapDir);
        close(ready[1]);
        char byte = 0;
        const bool started = pid > 0 && read(ready[0], &byte, 1) == 1;
        close(ready[0]);
        if (pid > 0 && !started) StopSwapper(pid);
        return started ? pid : -1;
    }

    static void StopSwapper(pid_t pid) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }

    // A fresh tree, the swapper at work, a run on `tree` that answers y, and the safety
    // promises only: how much is entered, reported and removed depends on the timing. Unless
    // `throughRemoval`, the swapper stops once the question is asked, so that only the walk
    // and the comparison meet it.
    SorvaneRun RunWhileSwapping(const std::string& tree, bool swapperUnprivileged, bool throughRemoval,
                                const RunOptions& options) {
        FreshTree();
        MakeTrees(swapperUnprivileged);
        const std::map<std::string, std::string> before = Contents();
        const pid_t swapper = StartSwapper(swapperUnprivileged);
        EXPECT_GT(swapper, 0);
        if (swapper <= 0) return {};
        SorvaneProcess process = StartSorvane({tree}, options);
        if (!throughRemoval) {
            WaitForOutput(process, "(y/n)");  // never asked when the swaps left no duplicates
            StopSwapper(swapper);
        }
        SendInput(process, "y\n");
        CloseInput(process);
        const SorvaneRun result = FinishSorvane(process);
        if (throughRemoval) StopSwapper(swapper);

        EXPECT_NE(result.out.find("Found: "), std::string::npos) << result.err;
        const std::map<std::string, std::string> after = Contents();
        EXPECT_EQ(Touched("outside/", before, after), std::vector<std::string>{});
        EXPECT_EQ(Lost("tree/", before, after), std::vector<std::string>{});
        return result;
    }
};
