// What the run does when memory runs out. An allocation that fails throws std::bad_alloc
// where it was made; the thread it was made on stops there, every other thread stops at its
// next piece of work, and the failure goes up to the run, which ends with a line that says
// so, and with its own status, instead of by a signal. Before the answer is acted on that is
// all: nothing was removed. A removal under way finishes, or puts back, the duplicate it has
// in hand and says how far it got, as after a stop signal.
#ifndef SORVANE_BASE_OUT_OF_MEMORY_H_
#define SORVANE_BASE_OUT_OF_MEMORY_H_

// Sets aside a little memory for the end of a run that runs out of it: the removal's lines
// and what puts a duplicate back need some, and by then there may be none left.
// REQUIRES: called once, early in main, before any thread starts.
void SetAsideMemoryForTheEnd();

// Records that memory ran out, from any thread, and gives back what was set aside, so that
// what the run still has to do and say finds room. Allocates nothing.
void NoteMemoryRanOut();

// Whether memory ran out on any thread since the run began.
bool MemoryRanOut();

// Throws std::bad_alloc on the calling thread when memory ran out on any: how a thread that
// waited for others takes over their failure.
void ThrowIfMemoryRanOut();

// Throws std::bad_alloc when `error` says the system had no memory for a call (ENOMEM): a
// listing that the system could not make for want of memory is memory running out, as an
// allocation of the program's own that fails, not a directory that cannot be listed.
void ThrowIfNoMemoryFor(int error);

// The line before the answer is acted on, written to standard error without allocating.
constexpr char OUT_OF_MEMORY_LINE[] = "Error: Not enough memory to go on; nothing was removed\n";

#endif  // SORVANE_BASE_OUT_OF_MEMORY_H_
