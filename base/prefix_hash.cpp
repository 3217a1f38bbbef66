#include "base/prefix_hash.h"

#include <algorithm>

#include "base/hash_kernel.h"
#include "base/platform.h"

void HashPrefixIfInMemory(int fd, ListedEntry& entry) {
    const size_t length = static_cast<size_t>(std::min(entry.status.size, HASH_PREFIX_SIZE));
    if (length == 0) return;
    unsigned char buffer[HASH_PREFIX_SIZE];
    size_t count = 0;
    if (ReadIfInMemory(fd, buffer, length, 0, count) != 0 || count != length) return;
    entry.prefixHash = ExtendHash(0, buffer, length);
}
