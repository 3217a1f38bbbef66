#include "base/sizes_seen.h"

namespace {

// Sizes cluster (many files of a few bytes, of 4 KiB), so they are spread by a multiplier that
// mixes their low bits into the high ones.
size_t PartOf(uint64_t size) { return static_cast<size_t>((size * 0x9E3779B97F4A7C15u) >> 58) % SizesSeen::PARTS; }

}  // namespace

bool SeenBefore(SizesSeen& seen, uint64_t size) {
    SizesSeen::Part& part = seen.parts[PartOf(size)];
    std::lock_guard<std::mutex> guard(part.lock);
    return !part.sizes.insert(size).second;
}

void ForgetSizes(SizesSeen& seen) {
    for (SizesSeen::Part& part : seen.parts) {
        std::lock_guard<std::mutex> guard(part.lock);
        std::unordered_set<uint64_t>().swap(part.sizes);
    }
}
