#include "base/out_of_memory.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>

namespace {

// Enough for the removal's closing lines and its notes, many times over; a block this large
// is mapped apart from the heap, so that freeing it gives its address space back at once.
constexpr size_t SET_ASIDE_BYTES = 1 << 20;

std::atomic<bool> ranOut{false};
std::atomic<void*> setAside{nullptr};

}  // namespace

void SetAsideMemoryForTheEnd() { setAside = std::malloc(SET_ASIDE_BYTES); }

void NoteMemoryRanOut() {
    ranOut = true;
    std::free(setAside.exchange(nullptr));
}

bool MemoryRanOut() { return ranOut; }

void ThrowIfMemoryRanOut() {
    if (ranOut) throw std::bad_alloc();
}

void ThrowIfNoMemoryFor(int error) {
    if (error == ENOMEM) throw std::bad_alloc();
}
