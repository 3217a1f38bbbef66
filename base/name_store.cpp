// Chunks rather than one growing buffer: a buffer that grows is copied, and for a moment held
// twice, at the very point where the scan holds the most names; a chunk never moves.
#include "base/name_store.h"

#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

std::vector<std::unique_ptr<char[]>> chunks;
size_t usedInLastChunk = NAME_CHUNK_SIZE;  // full: the first name starts the first chunk

}  // namespace

uint64_t StoreName(std::string_view name) {
    if (name.empty()) return 0;
    if (NAME_CHUNK_SIZE - usedInLastChunk < name.size()) {
        if ((chunks.size() + 1) * NAME_CHUNK_SIZE > NAME_STORE_LIMIT) throw std::bad_alloc();
        chunks.emplace_back(new char[NAME_CHUNK_SIZE]);
        usedInLastChunk = 0;
    }
    const uint64_t at = (chunks.size() - 1) * NAME_CHUNK_SIZE + usedInLastChunk;
    std::memcpy(chunks.back().get() + usedInLastChunk, name.data(), name.size());
    usedInLastChunk += name.size();
    return at;
}

std::string_view StoredName(uint64_t at, size_t length) {
    if (length == 0) return std::string_view();
    return std::string_view(chunks[at / NAME_CHUNK_SIZE].get() + at % NAME_CHUNK_SIZE, length);
}
