// Runs of equal items in a sorted sequence: how every grouping step, in the size filter, the
// pairing and the comparison, walks what it has sorted.
#ifndef SORVANE_BASE_EQUAL_RUNS_H_
#define SORVANE_BASE_EQUAL_RUNS_H_

#include <cstddef>

#include "base/failure.h"

// The end of the run that starts at items[begin] and holds the items that `same` finds equal
// to it, within [begin, end).
// REQUIRES: begin < end.
template <typename Items, typename Same>
size_t EndOfRun(const Items& items, size_t begin, size_t end, Same same) {
    REQUIRES(begin < end);
    size_t last = begin + 1;
    while (last < end && same(items[begin], items[last])) ++last;
    return last;
}

#endif  // SORVANE_BASE_EQUAL_RUNS_H_
