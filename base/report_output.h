// Standard output: every line of it is written here, to one stream, and this unit knows
// whether all of it got there. Nothing else in the program writes to standard output.
#ifndef SORVANE_BASE_REPORT_OUTPUT_H_
#define SORVANE_BASE_REPORT_OUTPUT_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Sends the lines to `stream` from now on (standard output until then) and forgets earlier
// failures. Tests and benchmarks give their own, which gets each print at once.
//
// Standard output gets whole lines only, in writes of their own: what a regular file holds
// when the run ends, however it ends (a signal, a failed write, which is then cut back to the
// last whole line, and after which nothing more is written), is the report's first lines. It
// is written once a few kilobytes wait, or each print when it is a terminal, and at each
// flush.
void SetReportStream(std::FILE* stream);

// From now on, until StopWatchingTheReader, a reader of the pipe on standard output that
// leaves ends the run at once, reading no further, with `status` and one line on standard
// error: "The report was not read to its end; nothing was removed", or "The report's reader
// has gone before the answer; nothing was removed" when it took all of the report and the
// question and the answer does not come from a terminal. At a terminal, a reader that took it
// all and left hands over to the terminal (WaitForTheReportToBeRead), as a pager does. Where
// the system cannot tell that the reader left, the first write after it tells. With standard
// output anything but a pipe, it only makes a write to a pipe whose reader has gone fail.
// REQUIRES: called on main's thread before the first line is printed, and followed by
// StopWatchingTheReader on every way to the end of the run.
void EndTheRunWhenTheReaderLeaves(int status);
// Ends the watch, once the answer has been read, or the run has nothing more to print.
void StopWatchingTheReader();

// "directories: ", each starting directory on a line, and an empty line.
void PrintStartingDirectories(const std::vector<std::string>& directories);
void PrintBrowsing(const std::string& dir);
void PrintFound(size_t files);
void PrintDuplicatesHeading();
// Appends to `lines` "N: duplicate [size]  (kept file)" and its line end, to be printed by
// PrintLines. Any thread may call it, each with lines of its own.
void AppendDuplicateLine(std::string& lines, size_t number, const std::string& duplicate, uint64_t size,
                         const std::string& kept);
// Prints `lines` as they are.
void PrintLines(const std::string& lines);
// The empty line and "Total: K kbytes in N files", K being whole 1024-byte units of `bytes`.
void PrintTotal(uint64_t bytes, size_t files);
void PrintProcessed(size_t files);
// The question, flushed, so that whoever answers through a pipe sees it first.
void PrintQuestion();

// The question on standard error too, for whoever answers at a terminal while the report goes
// to a file or a pipe: there it would wait unseen.
void ShowQuestionOnStandardError();

// What became of the report on standard output, once its reader is through with it.
enum class ReportReader {
    NoPipe,       // standard output is not a pipe: the report is wherever it goes
    ReadAll,      // a reader is there and has taken all of it
    GoneAfterAll, // the reader took all of it, then left
    GoneEarly,    // the reader left with some of it never taken
};

// Waits, looking every few milliseconds, until whoever reads standard output through a pipe
// has taken all that was written, or has gone. Reads nothing from anywhere. A reader that
// stays and does not read keeps it waiting, as a full pipe would. While the reader is watched
// (EndTheRunWhenTheReaderLeaves), one that has gone ends the run as it says.
ReportReader WaitForTheReportToBeRead();

// Flushes the report and puts an end to standard output, so that a pager reading it sees the
// end; from then on nothing more is written there, and FlushReport still tells whether all
// that was written got there. Ends the watch of the reader, and first looks for the processes
// that read the pipe (FindOutputPipeReaders), for WaitForTheReportsReaderToEnd.
void EndReport();

// Once EndReport has ended a pipe on standard output: waits until every process that read it
// then has ended or let go of it, and any it handed it on to (a command run from a pager).
// True once they have; false at once when none was found (no /proc, another user's reader,
// Windows): then only the terminal itself can tell when the reader is done with it
// (TerminalTakesWholeLines).
bool WaitForTheReportsReaderToEnd();

// Flushes the stream. Returns 0 when every line so far, and the flush, reached it; otherwise
// the errno of the first write that failed.
[[nodiscard]] int FlushReport();

#endif  // SORVANE_BASE_REPORT_OUTPUT_H_
