// The walk where the system gives no io_uring (an older kernel, a container's filter,
// kernel.io_uring_disabled) reports exactly what it reports where it does: sorvane and
// sorvane_ring_refused run on the same trees.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "tests/run_sorvane.h"
#include "tests/temp_tree.h"

namespace {

class RingFallbackTest : public TempTreeTest {
protected:
    // Both programs on `d`, as the unprivileged user, with `options` besides: the same output,
    // errors and status.
    void ExpectSameRuns(RunOptions options) {
        const std::string refusedBinary = RefusedBinary();
        options.unprivileged = true;
        options.env.push_back("LANG=C");
        const SorvaneRun withRing = RunSorvane({Path("d")}, options);
        options.command = {refusedBinary};
        const SorvaneRun refused = RunSorvane({Path("d")}, options);
        EXPECT_EQ(withRing.out, refused.out);
        EXPECT_EQ(withRing.err, refused.err);
        EXPECT_EQ(withRing.status, refused.status);
        EXPECT_EQ(withRing.status, 0);
    }

    // A copy the unprivileged user can run, beside the tree that is walked.
    std::string RefusedBinary() {
        const std::string copy = Path("bin/sorvane_ring_refused");
        MakeDir("bin");
        std::filesystem::copy_file(SORVANE_RING_REFUSED_BINARY, copy);
        chmod(Path("bin").c_str(), 0755);
        chmod(copy.c_str(), 0755);
        OpenToEveryone();
        return copy;
    }

    // More files in one directory than the ring takes at once, some of them copies.
    void ManyFiles(const std::string& dir, int count) {
        for (int i = 0; i < count; ++i) WriteFile(dir + "/f" + std::to_string(i), "content " + std::to_string(i % 40));
    }
};

TEST_F(RingFallbackTest, LinksSpecialFilesUnreadableAndHiddenNamesAreReportedAlike) {
    ManyFiles("d", 150);
    WriteFile("d/empty", "");
    WriteFile("d/also-empty", "");
    WriteFile("d/.hidden", "content 1");
    WriteFile("d/.sorvane-removal-left", "content 2");
    WriteFile("d/.hidden-dir/inside", "content 3");
    WriteFile("d/locked", "content 4");
    chmod(Path("d/locked").c_str(), 0);
    WriteFile("d/closed/inside", "content 5");
    chmod(Path("d/closed").c_str(), 0);
    ASSERT_EQ(symlink("f1", Path("d/link-to-file").c_str()), 0);
    ASSERT_EQ(symlink("sub", Path("d/link-to-dir").c_str()), 0);
    ASSERT_EQ(symlink("missing", Path("d/dangling").c_str()), 0);
    ASSERT_EQ(mkfifo(Path("d/fifo").c_str(), 0644), 0);
    const int sock = MakeSocket("d/socket");
    ASSERT_GE(sock, 0);
    ManyFiles("d/sub", 70);
    ASSERT_EQ(link(Path("d/f2").c_str(), Path("d/sub/hard-link").c_str()), 0);
    ExpectSameRuns({});
    close(sock);
}

// A limit of open files too small for every listing thread to hold a batch, and one just
// large enough: the same report either way.
TEST_F(RingFallbackTest, FewDescriptorsGiveTheSameReport) {
    for (int dir = 0; dir < 20; ++dir) ManyFiles("d/sub" + std::to_string(dir), 100);
    for (const rlim_t files : {rlim_t{24}, rlim_t{1200}}) {
        SCOPED_TRACE(files);
        ExpectSameRuns({.limits = {{RLIMIT_NOFILE, files}}});
        std::filesystem::remove_all(Path("bin"));
    }
}

}  // namespace
