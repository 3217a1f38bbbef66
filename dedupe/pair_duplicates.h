// Duplicate pairing and the report.
#ifndef SORVANE_DEDUPE_PAIR_DUPLICATES_H_
#define SORVANE_DEDUPE_PAIR_DUPLICATES_H_

#include <cstddef>
#include <cstdint>
#include <vector>

// Settles which records of FileList are duplicates: records of equal size and prefix hash whose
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

// Positions of FileList in groups, one group after another: group g ends at ends[g] of
// `members` and starts where the one before it ends. Kept as two arrays, not as an array of
// each group's own, which at a million files would take more room than the positions in them.
struct CandidateGroupList {
    std::vector<uint32_t> members;
    std::vector<uint32_t> ends;
};

// The `count` positions of one group, from `first` on.
struct GroupMembers {
    const uint32_t* first;
    size_t count;
};

inline GroupMembers MembersOf(const CandidateGroupList& groups, size_t g) {
    const uint32_t begin = g == 0 ? 0 : groups.ends[g - 1];
    return {groups.members.data() + begin, groups.ends[g] - begin};
}

// Positions of FileList in groups of two or more of equal size and prefix hash, each group in
// discovery order. Only these can hold duplicates, and only they are read again.
CandidateGroupList CandidateGroups();

// The duplicates, in increasing order of position in FileList, and kept[r], the position of
// the file that positions[r] duplicates. The other names of duplicates (AddOtherNames) come
// last, and sameFileAs[r - firstNames] is the index in `positions` of the first name of the
// file that positions[r] is another name of.
struct DuplicatesFound {
    std::vector<uint32_t> positions;
    std::vector<uint32_t> kept;
    size_t firstNames = 0;
    std::vector<uint32_t> sameFileAs;
};

// The duplicates of `groups`, given keptOf[i], the position that groups.members[i] duplicates
// (or NOT_A_DUPLICATE).
DuplicatesFound DuplicatesOf(const CandidateGroupList& groups, const std::vector<uint32_t>& keptOf);

// Appends to FileList, and to `found` as duplicates of the same kept file, the records of
// OtherNameList that are other names of the files of `found`, in discovery order, so that a
// yes removes every name of a duplicate in the trees and frees it. The other names of kept
// files, and of files that are no duplicate, are dropped. Empties OtherNameList.
// REQUIRES: `found` is as DuplicatesOf gives it.
void AddOtherNames(DuplicatesFound& found);

// Prints the report lines of `found` and moves each duplicate out of FileList into
// DuplicateList, in report order: by kept file, then by duplicate, both in discovery order,
// with the other names of a duplicate's file right after it. Returns their bytes.
uint64_t MoveDuplicatesOut(DuplicatesFound found);

#endif  // SORVANE_DEDUPE_PAIR_DUPLICATES_H_
