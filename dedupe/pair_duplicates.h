// Duplicate pairing and the report.
#ifndef SORVANE_DEDUPE_PAIR_DUPLICATES_H_
#define SORVANE_DEDUPE_PAIR_DUPLICATES_H_

#include <cstdint>
#include <vector>

// Settles which records of FileList are duplicates: records of equal size and hash whose
// bytes are confirmed identical form a group, and the earliest found of a group stays. Prints
// "Duplicated files:", one numbered line "N: duplicate [size]  (kept file)" per duplicate,
// ordered by kept file and then by duplicate in discovery order, and the total line. Moves
// every duplicate from FileList into DuplicateList, in report order. A file that cannot be
// read again, or changed since it was hashed, is named on standard error and is neither a
// duplicate nor a kept file.
// REQUIRES: PruneAndHash has run: every record of FileList has a size twin and its prefix hash.
void PairDuplicates();

// The steps of PairDuplicates that read no file, exposed for benchmarks and tests.

constexpr uint32_t NOT_A_DUPLICATE = UINT32_MAX;

// Positions of FileList in groups of two or more of equal size and hash, each group in
// discovery order. Only these can hold duplicates, and only they are read again.
std::vector<std::vector<uint32_t>> CandidateGroups();

// Given keptOf[q], the position that record q duplicates (or NOT_A_DUPLICATE), prints the
// report lines and moves each duplicate out of FileList into DuplicateList, in report order:
// by kept file, then by duplicate, both in discovery order. Returns their bytes.
uint64_t MoveDuplicatesOut(std::vector<uint32_t> keptOf);

#endif  // SORVANE_DEDUPE_PAIR_DUPLICATES_H_
