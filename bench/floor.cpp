// What finding the duplicates under some trees costs at the least, as a yardstick for sorvane:
// the same work with the fewest system calls, on many threads, and none of sorvane's checks.
//
// The walk lists directories on every thread; each regular file is opened relative to its
// directory, its status taken and its first 4 KiB read while it is open. Files of equal size
// and equal first bytes are then compared byte for byte, side by side, each read once.
// Hidden entries are left out, as sorvane leaves them out. It prints how many duplicates it
// found and their bytes, nothing else.
// It prints how long the walk and the comparison took on standard error.
// Usage: sorvane_floor DIR...   (FLOOR_THREADS=N sets the number of threads, 32 by default)
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

unsigned threadCount = 32;  // FLOOR_THREADS can change it
constexpr size_t PREFIX = 4096;
constexpr size_t CHUNK = 65536;
constexpr int OPEN_FLAGS = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

struct File {
    uint32_t dir;
    std::string name;
    uint64_t size;
    uint64_t device;
    uint64_t inode;
    uint64_t prefix;
};

uint64_t Hash(const unsigned char* bytes, size_t length) {
    uint64_t h = 0x9E3779B97F4A7C15ull ^ length;
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        uint64_t word;
        std::memcpy(&word, bytes + i, 8);
        h = (h ^ word) * 0xFF51AFD7ED558CCDull;
    }
    for (; i < length; ++i) h = (h ^ bytes[i]) * 0x100000001B3ull;
    return h;
}

// Directories to list, shared by the walking threads; a directory is found by its index.
struct Walk {
    std::mutex lock;
    std::condition_variable more;
    std::vector<std::string> dirs;
    size_t next = 0;
    unsigned busy = 0;
    std::vector<std::vector<File>> found;  // one list a thread
};

void ListOne(Walk& walk, uint32_t index, const std::string& path, std::vector<File>& files) {
    DIR* listing = opendir(path.c_str());
    if (listing == nullptr) return;
    const int dirFd = dirfd(listing);
    unsigned char buffer[PREFIX];
    std::vector<std::string> subdirs;
    while (const dirent* entry = readdir(listing)) {
        if (entry->d_name[0] == '.') continue;
        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN) {
            struct stat st;
            if (fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
        }
        if (type == DT_DIR) {
            subdirs.push_back(path + "/" + entry->d_name);
        } else if (type == DT_REG) {
            const int fd = openat(dirFd, entry->d_name, OPEN_FLAGS);
            if (fd < 0) continue;
            struct stat st;
            if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
                const ssize_t got = st.st_size > 0 ? pread(fd, buffer, PREFIX, 0) : 0;
                if (got >= 0) {
                    files.push_back({index, entry->d_name, static_cast<uint64_t>(st.st_size), st.st_dev, st.st_ino,
                                     Hash(buffer, static_cast<size_t>(got))});
                }
            }
            close(fd);
        }
    }
    closedir(listing);
    std::lock_guard<std::mutex> guard(walk.lock);
    for (std::string& sub : subdirs) walk.dirs.push_back(std::move(sub));
    if (!subdirs.empty()) walk.more.notify_all();
}

void WalkWorker(Walk& walk, std::vector<File>& files) {
    std::unique_lock<std::mutex> guard(walk.lock);
    for (;;) {
        walk.more.wait(guard, [&] { return walk.next < walk.dirs.size() || walk.busy == 0; });
        if (walk.next == walk.dirs.size()) {
            walk.more.notify_all();
            return;
        }
        const uint32_t index = static_cast<uint32_t>(walk.next++);
        const std::string path = walk.dirs[index];
        ++walk.busy;
        guard.unlock();
        ListOne(walk, index, path, files);
        guard.lock();
        --walk.busy;
        walk.more.notify_all();
    }
}

std::string PathOf(const Walk& walk, const File& file) { return walk.dirs[file.dir] + "/" + file.name; }

// The number of members of `group` that are duplicates of an earlier member.
size_t DuplicatesIn(const Walk& walk, const std::vector<const File*>& group) {
    if (group.front()->size == 0) return group.size() - 1;  // nothing to compare
    std::vector<int> fds;
    for (const File* file : group) {
        const int fd = open(PathOf(walk, *file).c_str(), OPEN_FLAGS);
        if (fd >= 0) fds.push_back(fd);
    }
    const uint64_t size = group.front()->size;
    std::vector<std::vector<size_t>> classes{{}};
    for (size_t i = 0; i < fds.size(); ++i) classes[0].push_back(i);
    std::vector<std::unique_ptr<unsigned char[]>> buffers;
    const size_t length = static_cast<size_t>(std::min<uint64_t>(CHUNK, std::max<uint64_t>(size, 1)));
    for (size_t i = 0; i < fds.size(); ++i) buffers.emplace_back(new unsigned char[length]);
    for (uint64_t offset = 0; offset < size && !classes.empty(); offset += CHUNK) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(CHUNK, size - offset));
        std::vector<std::vector<size_t>> next;
        for (const std::vector<size_t>& same : classes) {
            std::vector<std::vector<size_t>> split;
            for (size_t m : same) {
                if (pread(fds[m], buffers[m].get(), want, static_cast<off_t>(offset)) != static_cast<ssize_t>(want)) continue;
                auto into = std::find_if(split.begin(), split.end(), [&](const std::vector<size_t>& s) {
                    return std::memcmp(buffers[s.front()].get(), buffers[m].get(), want) == 0;
                });
                if (into == split.end()) split.push_back({m});
                else into->push_back(m);
            }
            for (std::vector<size_t>& s : split) {
                if (s.size() >= 2) next.push_back(std::move(s));
            }
        }
        classes.swap(next);
    }
    for (int fd : fds) close(fd);
    size_t duplicates = 0;
    for (const std::vector<size_t>& same : classes) duplicates += same.size() - 1;
    return duplicates;
}

}  // namespace

int main(int argc, char** argv) {
    struct rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    if (const char* threads = std::getenv("FLOOR_THREADS")) threadCount = static_cast<unsigned>(std::max(1, std::atoi(threads)));
    const auto start = std::chrono::steady_clock::now();
    Walk walk;
    for (int i = 1; i < argc; ++i) walk.dirs.push_back(argv[i]);
    walk.found.resize(threadCount);
    {
        std::vector<std::thread> threads;
        for (unsigned t = 0; t < threadCount; ++t) threads.emplace_back(WalkWorker, std::ref(walk), std::ref(walk.found[t]));
        for (std::thread& thread : threads) thread.join();
    }
    std::vector<const File*> all;
    for (const std::vector<File>& list : walk.found) {
        for (const File& file : list) all.push_back(&file);
    }
    std::sort(all.begin(), all.end(), [](const File* a, const File* b) {
        return a->size != b->size ? a->size < b->size : a->prefix != b->prefix ? a->prefix < b->prefix : a->inode < b->inode;
    });
    std::vector<std::vector<const File*>> groups;
    for (size_t first = 0, last; first < all.size(); first = last) {
        last = first + 1;
        while (last < all.size() && all[last]->size == all[first]->size && all[last]->prefix == all[first]->prefix) ++last;
        std::vector<const File*> group;
        for (size_t i = first; i < last; ++i) {
            if (group.empty() || group.back()->inode != all[i]->inode || group.back()->device != all[i]->device) {
                group.push_back(all[i]);
            }
        }
        if (group.size() >= 2) groups.push_back(std::move(group));
    }
    const auto walked = std::chrono::steady_clock::now();
    std::atomic<size_t> next{0}, duplicates{0};
    std::atomic<uint64_t> bytes{0};
    {
        std::vector<std::thread> threads;
        for (unsigned t = 0; t < threadCount; ++t) {
            threads.emplace_back([&] {
                for (size_t g = next++; g < groups.size(); g = next++) {
                    const size_t found = DuplicatesIn(walk, groups[g]);
                    duplicates += found;
                    bytes += found * groups[g].front()->size;
                }
            });
        }
        for (std::thread& thread : threads) thread.join();
    }
    const auto compared = std::chrono::steady_clock::now();
    std::fprintf(stderr, "walk %.3f s, compare %.3f s\n", std::chrono::duration<double>(walked - start).count(),
                 std::chrono::duration<double>(compared - walked).count());
    std::printf("%zu duplicates, %llu bytes\n", duplicates.load(), static_cast<unsigned long long>(bytes.load()));
    return 0;
}
