// One progress line on standard error while files are read, when standard error is a
// terminal and standard output is not a pipe (a pager there holds the terminal); nothing at
// all otherwise. Standard output is never touched. The line always fits the terminal as it is
// at each drawing, dropping whole fields from its end, never a part of one, and the cursor
// waits at its start, so that erasing clears all of it even after a narrowed window wrapped
// it onto more rows.
#ifndef SORVANE_BASE_PROGRESS_H_
#define SORVANE_BASE_PROGRESS_H_

#include <cstdint>
#include <string>

// What opening, checking and closing one file costs, as the bytes that could be read meanwhile
// from the page cache: the share of a pass done weighs both, so that thousands of small files
// and a few large ones both move it, and the pairing reads its costliest groups first by it.
constexpr uint64_t OPEN_COST_IN_BYTES = 32 * 1024;

// The files the walk found: every pass counts its files against this one number, the one the
// run states ("Found: N files"), with the files it has no need to read counted as done from
// its start. Until it is given, a pass counts against its own files.
void CountProgressAgainst(uint64_t filesFound);

// Begins counting towards `files` and `bytes` under the name `what` ("Reading", ...). The line
// first shows once the pass has taken a moment, so short passes show nothing.
void StartProgress(const char* what, uint64_t files, uint64_t bytes);

// Counts work done; any thread may call it. Redraws the line at most a few times a second.
void AddProgress(uint64_t files, uint64_t bytes);

// The files and bytes counted by AddProgress on the calling thread since it started, and by
// the threads it had work for it (TakeProgressCountedFor).
uint64_t FilesCountedOnThisThread();
uint64_t BytesCountedOnThisThread();

// Adds what another thread counted while working for the calling one to the calling thread's
// own counts, so that they tell all the work done for it; the line is not moved again.
void TakeProgressCountedFor(uint64_t files, uint64_t bytes);

// Erases the line, so that what is printed next starts on a clean line.
void FinishProgress();

// The removal's own line, "Removing: 37%, 612 of 1643 duplicates removed, 2.3 GiB freed", on
// standard error when it is a terminal: drawn by a thread of its own from FIRST_DRAW_AFTER on,
// as one duplicate can take seconds (its bytes compared again) with no count moving meanwhile.
// Its fields are dropped whole, from the last, to fit the terminal.
void StartRemovalProgress(uint64_t listed);

// One listed duplicate dealt with, whether it was removed, and the bytes that freed. Any
// thread may call it.
void CountRemoval(bool removed, uint64_t freedBytes);

// Stops the line's thread and erases the line, so that what the removal says next starts on a
// clean line.
void FinishRemovalProgress();

// `bytes` in binary units, from KiB up, with one decimal, rounded down as kbytes are:
// "0.6 KiB", "4.0 KiB", "7.8 GiB". Sizes of files are what people compare with what their tools show, and those
// count in powers of 1024.
std::string InBinaryUnits(uint64_t bytes);

#endif  // SORVANE_BASE_PROGRESS_H_
