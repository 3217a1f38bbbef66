// Chunks rather than one growing buffer: a buffer that grows is copied, and for a moment held
// twice, at the very point where the scan holds the most names; a chunk never moves.
//
// Each name ends with a zero byte, which no entry name holds: the store then knows its length,
// one byte a name, and the record need not keep two bytes of it.
#include "base/name_store.h"

#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

// The empty name is the first chunk's first byte, and before the first chunk is made (by the
// first name stored, not before main, where a failed allocation could not be answered) the
// empty name is all there is: a record that was never given a name has the empty one.
std::vector<std::unique_ptr<char[]>> chunks;
size_t usedInLastChunk = 0;

void StartFirstChunk() {
    chunks.emplace_back(new char[NAME_CHUNK_SIZE]);
    chunks.back()[EMPTY_NAME_AT] = '\0';
    usedInLastChunk = EMPTY_NAME_AT + 1;
}

}  // namespace

uint64_t StoreName(std::string_view name) {
    if (chunks.empty()) StartFirstChunk();
    const size_t bytes = name.size() + 1;
    if (NAME_CHUNK_SIZE - usedInLastChunk < bytes) {
        if ((chunks.size() + 1) * NAME_CHUNK_SIZE > NAME_STORE_LIMIT) throw std::bad_alloc();
        chunks.emplace_back(new char[NAME_CHUNK_SIZE]);
        usedInLastChunk = 0;
    }
    const uint64_t at = (chunks.size() - 1) * NAME_CHUNK_SIZE + usedInLastChunk;
    char* place = chunks.back().get() + usedInLastChunk;
    std::memcpy(place, name.data(), name.size());
    place[name.size()] = '\0';
    usedInLastChunk += bytes;
    return at;
}

std::string_view StoredName(uint64_t at) {
    if (chunks.empty()) return std::string_view();  // at is EMPTY_NAME_AT
    return std::string_view(chunks[at / NAME_CHUNK_SIZE].get() + at % NAME_CHUNK_SIZE);
}
