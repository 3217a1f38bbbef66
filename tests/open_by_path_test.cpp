// A path that another program has led elsewhere (a directory swapped for a link to /dev) must
// never open a device or a FIFO: opening one can act on it. What is there is only located, and
// opened only when it is a regular file.
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "base/platform/platform.h"
#include "tests/temp_tree.h"

namespace {

class OpenByPathTest : public TempTreeTest {};

// True when the system saw `path` opened since `watch` was set on it.
bool WasOpened(int notify) {
    char events[4096];
    const ssize_t n = read(notify, events, sizeof events);
    for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        if (event->mask & IN_OPEN) return true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
    return false;
}

TEST_F(OpenByPathTest, OnlyARegularFileIsOpened) {
    ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
    WriteFile("file", "bytes");
    ASSERT_EQ(symlink(Path("file").c_str(), Path("link").c_str()), 0);
    struct Case {
        const char* name;
        int error;
        bool opened;
    } cases[] = {
        {"fifo", FILE_CHANGED_ERROR, false},
        {"link", FILE_CHANGED_ERROR, false},
        {"missing", ENOENT, false},
        {"file", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int notify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(notify, 0);
        // The watch is on the directory, so that a missing name and a link's target count too.
        ASSERT_GE(inotify_add_watch(notify, root.c_str(), IN_OPEN), 0);
        FileStatus status;
        int fd = -1;
        const int error = OpenForReading(Path(c.name), status, fd);
        EXPECT_EQ(error, c.error);
        if (error == 0) {
            EXPECT_TRUE(status.regular);
            EXPECT_EQ(status.size, 5u);
            CloseFile(fd);
        }
        EXPECT_EQ(WasOpened(notify), c.opened);
        close(notify);
    }
}

}  // namespace
