// The size-twin filter and the hashing pass: only files that share their size with another
// file can have a copy, so only those are read.
#ifndef SORVANE_DEDUPE_SIZE_TWINS_H_
#define SORVANE_DEDUPE_SIZE_TWINS_H_

// Sets hasSizeTwin on every record of FileList: true when another file of the list has the
// same size. Several records of one file (hard links, a directory walked twice) count as one
// file: the first of them is flagged as any other file would be, the later ones never are, so
// no file can be paired with itself. Of those later ones, each under a name of its own (a hard
// link elsewhere in the trees, not the same entry reached along another path) is marked
// otherName, when its file has a size twin. Prints nothing.
void MarkSizeTwins();

// Erases every record without a size twin from FileList, keeping the order of the rest, and
// sets prefixHash on each record it keeps to the content hash of its first HASH_PREFIX_SIZE
// bytes (its whole content when it is no longer), reading several files at once. Only files
// whose size and prefix hash then match are read further, by the pairing. A file that cannot
// be read, ends early or changes while it is read is named on standard error and erased too: it is never
// the duplicate or the kept file of anything.
// REQUIRES: MarkSizeTwins has run on FileList as it is.
void PruneAndHash();

// The first step of PruneAndHash: sets the otherName records aside in OtherNameList, then
// erases every record without a size twin, keeping the order of the rest. Reads no file.
void EraseRecordsWithoutSizeTwins();

#endif  // SORVANE_DEDUPE_SIZE_TWINS_H_
