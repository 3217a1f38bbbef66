// Duplicate pairing and the report.
#ifndef SORVANE_DEDUPE_PAIR_DUPLICATES_H_
#define SORVANE_DEDUPE_PAIR_DUPLICATES_H_

// Settles which records of FileList are duplicates: records of equal size and hash whose
// bytes are confirmed identical form a group, and the earliest found of a group stays. Prints
// "Duplicated files:", one numbered line "N: duplicate [size]  (kept file)" per duplicate,
// ordered by kept file and then by duplicate in discovery order, and the total line. Moves
// every duplicate from FileList into DuplicateList, in report order. A file that cannot be
// read again, or changed since it was hashed, is named on standard error and is neither a
// duplicate nor a kept file.
void PairDuplicates();

#endif  // SORVANE_DEDUPE_PAIR_DUPLICATES_H_
