// One progress line on standard error while files are read, when standard error is a
// terminal; nothing at all otherwise. Standard output is never touched.
#ifndef SORVANE_BASE_PROGRESS_H_
#define SORVANE_BASE_PROGRESS_H_

#include <cstdint>

// Begins counting towards `files` and `bytes` under the name `what` ("Reading", ...). The line
// first shows once the pass has taken a moment, so short passes show nothing.
void StartProgress(const char* what, uint64_t files, uint64_t bytes);

// Counts work done; any thread may call it. Redraws the line at most a few times a second.
void AddProgress(uint64_t files, uint64_t bytes);

// The files and bytes counted by AddProgress on the calling thread since it started.
uint64_t FilesCountedOnThisThread();
uint64_t BytesCountedOnThisThread();

// Erases the line, so that what is printed next starts on a clean line.
void FinishProgress();

#endif  // SORVANE_BASE_PROGRESS_H_
