// The sizes of the files a walk has met so far, shared by the threads that list: a file whose
// size was met before is a size twin, whose first bytes the hashing pass would read anyway.
#ifndef SORVANE_BASE_SIZES_SEEN_H_
#define SORVANE_BASE_SIZES_SEEN_H_

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_set>

struct SizesSeen {
    // Threads that list side by side meet a size in one of many parts, each under its own lock.
    static constexpr size_t PARTS = 64;
    struct Part {
        std::mutex lock;
        std::unordered_set<uint64_t> sizes;  // guarded by `lock`
    };
    Part parts[PARTS];
};

// Notes `size` in `seen`, and returns whether it was there before. Any thread may call it.
bool SeenBefore(SizesSeen& seen, uint64_t size);

// Forgets every size, for the next walk.
// REQUIRES: no thread calls SeenBefore meanwhile.
void ForgetSizes(SizesSeen& seen);

#endif  // SORVANE_BASE_SIZES_SEEN_H_
