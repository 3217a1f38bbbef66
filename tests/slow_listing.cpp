// Linked into a sorvane for the tests only: every directory listing first waits a few
// milliseconds asleep, as it waits for a cold disk or a network share, and the most listings
// that waited at once are counted. The listing itself is the system's own.
#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace {

constexpr auto LISTING_WAIT = std::chrono::milliseconds(3);

// The most listings waiting at once is written, at the program's end, to the file that
// SORVANE_LISTING_THREADS_FILE names.
struct ListingsAtOnce {
    std::mutex lock;
    unsigned now = 0;
    unsigned most = 0;
    ~ListingsAtOnce() {
        const char* path = std::getenv("SORVANE_LISTING_THREADS_FILE");
        if (path == nullptr) return;
        if (FILE* out = std::fopen(path, "w")) {
            std::fprintf(out, "%u\n", most);
            std::fclose(out);
        }
    }
};
ListingsAtOnce listingsAtOnce;

}  // namespace

extern "C" DIR* __real_fdopendir(int fd);

extern "C" DIR* __wrap_fdopendir(int fd) {
    {
        std::lock_guard<std::mutex> guard(listingsAtOnce.lock);
        listingsAtOnce.most = std::max(listingsAtOnce.most, ++listingsAtOnce.now);
    }
    std::this_thread::sleep_for(LISTING_WAIT);
    {
        std::lock_guard<std::mutex> guard(listingsAtOnce.lock);
        --listingsAtOnce.now;
    }
    return __real_fdopendir(fd);
}
