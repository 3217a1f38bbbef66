// Whether the system holds a test's own files in memory, and putting them there or taking them
// out, one file at a time: never the whole page cache, since other tests run beside.
#ifndef SORVANE_TESTS_PAGE_CACHE_H_
#define SORVANE_TESTS_PAGE_CACHE_H_

#include <string>

// True when the system can tell which pages of `path` it holds (cachestat, Linux 6.5 on).
bool CacheCanTell(const std::string& path);

// Writes `path` out and reads it whole; then true when every page of it is in memory.
bool BringIntoMemory(const std::string& path);

// Writes `path` out and asks the system to drop it from memory, again a few times, since that
// is advice a busy system need not take at once: true once no page of it is held.
bool TakeOutOfMemory(const std::string& path);

#endif  // SORVANE_TESTS_PAGE_CACHE_H_
