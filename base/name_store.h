// The entry names of the recorded files, end to end in one store that only grows, so that a
// record holds where its name lies instead of a string of its own.
//
// Who may touch it: only the walking thread adds names, and no other thread reads one while it
// does. Once the walk is over the store never changes again, and any number of threads may
// read it at once (the comparison, the removal).
#ifndef SORVANE_BASE_NAME_STORE_H_
#define SORVANE_BASE_NAME_STORE_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

// Names are stored whole in chunks of this size; none is split across two.
constexpr size_t NAME_CHUNK_SIZE = size_t{1} << 20;

// Where a name may lie: a record keeps 40 bits of it, a terabyte of names.
constexpr uint64_t NAME_STORE_LIMIT = uint64_t{1} << 40;

// Entry names are at most 255 characters on every system, a few bytes each in any encoding.
constexpr size_t MAX_STORED_NAME = 65535;

// Where the empty name lies: before every stored one.
constexpr uint64_t EMPTY_NAME_AT = 0;

// Appends the bytes of `name`, as they are, and returns where they lie: a place of its own for
// every name, also an empty one, and each further than the one before. Ends the process as an
// allocation failure would when the store reaches NAME_STORE_LIMIT.
// REQUIRES: name.size() <= MAX_STORED_NAME; no zero byte in `name` (no system has one in an
// entry name); called on the walking thread only.
uint64_t StoreName(std::string_view name);

// The name stored at `at` by StoreName, or the empty name at EMPTY_NAME_AT; its bytes stay in
// place until the process ends.
std::string_view StoredName(uint64_t at);

#endif  // SORVANE_BASE_NAME_STORE_H_
