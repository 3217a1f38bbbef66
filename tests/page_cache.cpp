#include "tests/page_cache.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace {

// cachestat(2), which older headers do not name.
constexpr long CACHESTAT_CALL = 451;
struct CacheStatRange {
    uint64_t offset;
    uint64_t length;  // 0: to the end of the file
};
struct CacheStat {
    uint64_t inCache, dirty, writeback, evicted, recentlyEvicted;
};

// The pages of `path` in memory and the pages it has, or false when the system cannot tell.
bool PagesHeld(const std::string& path, uint64_t& held, uint64_t& pages) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const CacheStatRange range{0, 0};
    CacheStat stat{};
    const bool told = syscall(CACHESTAT_CALL, fd, &range, &stat, 0) == 0;
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    pages = (static_cast<uint64_t>(lseek(fd, 0, SEEK_END)) + page - 1) / page;
    held = stat.inCache;
    close(fd);
    return told;
}

}  // namespace

bool CacheCanTell(const std::string& path) {
    uint64_t held = 0, pages = 0;
    return PagesHeld(path, held, pages);
}

bool BringIntoMemory(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // Written out first: a page on its way to the disk is locked a moment, and a read that
    // must not wait (the walk's of first bytes) would find it so.
    fsync(fd);
    std::vector<char> buffer(1 << 20);
    while (read(fd, buffer.data(), buffer.size()) > 0) {
    }
    close(fd);
    uint64_t held = 0, pages = 0;
    return PagesHeld(path, held, pages) && held == pages;
}

bool TakeOutOfMemory(const std::string& path) {
    for (int attempt = 0; attempt < 10; ++attempt) {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        fsync(fd);
        posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        close(fd);
        uint64_t held = 0, pages = 0;
        if (!PagesHeld(path, held, pages)) return false;
        if (held == 0) return true;
        usleep(10000);
    }
    return false;
}
