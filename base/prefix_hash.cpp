/*
 * Turns bytes the caller has already read into an entry's prefix hash.
 */
#include "base/prefix_hash.h"

#include "base/hash_kernel.h"
#include "base/platform/platform.h"

static_assert(HASH_PREFIX_SIZE == FIRST_BYTES_READ, "the walk hashes the prefix that the hashing pass would");

void HashFirstBytes(ListedEntry& entry, const unsigned char* bytes, size_t count) {
    // Starts from 0, so a second call replaces the hash, never extends it.
    entry.prefixHash = ExtendHash(0, bytes, count);
}
