// Linked into a sorvane for the tests only: every directory listing first reads a block of
// the program's own file from the disk, past the page cache, and waits more asleep, as it
// waits for a cold disk, and the most listings that waited at once are counted. The listing
// itself is the system's own.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

namespace {

// The least a listing waits: well above what a listing of a few entries costs a processor,
// even under ThreadSanitizer; the walk goes wide only while waiting is most of a listing's time.
constexpr auto LISTING_WAIT = std::chrono::milliseconds(10);

// What the calling thread has spent on a processor and waiting for one, by the scheduler's
// count, or 0 where it does not tell.
int64_t ProcessorTimeNs() {
    const int fd = open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[96];
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return 0;
    text[n] = '\0';
    long long running = 0, ready = 0;
    return std::sscanf(text, "%lld %lld", &running, &ready) == 2 ? running + ready : 0;
}

// A cold disk keeps a listing waiting longer than the processor keeps it, however slow the
// build and however busy the machine: on one processor shared with other programs, a fixed
// wait was soon shorter than the time a listing spent waiting for the processor, and the walk
// rightly saw listings that did not wait on the disk. So each listing waits twice what its
// thread spent on or waiting for a processor since its last one began, and LISTING_WAIT at
// least.
thread_local int64_t processorTimeAtLastListing = -1;

std::chrono::nanoseconds ListingWait() {
    const int64_t now = ProcessorTimeNs();
    const int64_t spent = processorTimeAtLastListing < 0 ? 0 : now - processorTimeAtLastListing;
    processorTimeAtLastListing = now;
    return std::max<std::chrono::nanoseconds>(LISTING_WAIT, std::chrono::nanoseconds(2 * spent));
}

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
    const std::chrono::nanoseconds wait = ListingWait();
    ReadFromTheDisk();
    std::this_thread::sleep_for(wait);
    {
        std::lock_guard<std::mutex> guard(listingsAtOnce.lock);
        --listingsAtOnce.now;
    }
    return __real_fdopendir(fd);
}
