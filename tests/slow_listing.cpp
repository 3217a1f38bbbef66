// Linked into a sorvane for the tests only: every directory listing first reads a block of
// the program's own file from the disk, past the page cache, and waits a few milliseconds
// more asleep, as it waits for a cold disk, and the most listings that waited at once are
// counted. The listing itself is the system's own.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

namespace {

// Well above what a listing of a few entries costs a processor, even under ThreadSanitizer on
// a loaded machine: the walk goes wide only while waiting is most of a listing's time.
constexpr auto LISTING_WAIT = std::chrono::milliseconds(10);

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

// A read that the page cache cannot answer, so that the device is read.
void ReadFromTheDisk() {
    const int fd = open("/proc/self/exe", O_RDONLY | O_DIRECT | O_CLOEXEC);
    if (fd < 0) return;
    constexpr size_t BLOCK = 4096;
    void* buffer = std::aligned_alloc(BLOCK, BLOCK);
    if (buffer != nullptr && pread(fd, buffer, BLOCK, 0) < 0) {
        // A file system without direct reads: the sleep alone stands for the wait.
    }
    std::free(buffer);
    close(fd);
}

}  // namespace

extern "C" DIR* __real_fdopendir(int fd);

extern "C" DIR* __wrap_fdopendir(int fd) {
    {
        std::lock_guard<std::mutex> guard(listingsAtOnce.lock);
        listingsAtOnce.most = std::max(listingsAtOnce.most, ++listingsAtOnce.now);
    }
    ReadFromTheDisk();
    std::this_thread::sleep_for(LISTING_WAIT);
    {
        std::lock_guard<std::mutex> guard(listingsAtOnce.lock);
        --listingsAtOnce.now;
    }
    return __real_fdopendir(fd);
}
