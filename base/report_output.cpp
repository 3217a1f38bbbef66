#include "base/report_output.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/platform/platform.h"
#include "base/threads.h"

namespace {

// Only the thread that runs main prints, between the phases' threads, never from one of them:
// these need no guard. SetReportStream sets the stream and forgets firstError; every failed
// write sets firstError once.
std::FILE* reportStream = nullptr;
int firstError = 0;
std::string waiting;             // whole lines for standard output, not written yet
bool outputAsked = false;        // whether what follows was asked of standard output yet
bool outputIsTerminal = false;

// Once this much waits it is written: the C library's own buffer for a pipe or a file.
constexpr size_t WRITE_ONCE_WAITING = 4096;
// The most written at once, so that a signal that ends the run need not wait long for a write
// under way to end (EndingReportWrites).
constexpr size_t MOST_IN_ONE_WRITE = 256 * 1024;

// Counts go out as unsigned long long: the report is printed by the C library, and every one
// knows %llu, not every one %zu (Windows' msvcrt does not). The log may use %zu: wxWidgets
// rewrites it for the library it formats with.
unsigned long long Count(size_t count) { return count; }

void NoteFailure() {
    if (firstError == 0) firstError = errno != 0 ? errno : EIO;
}

void OnReaderGone();

// Where the last line end of the first `length` bytes of `text` is, plus one: how much of them
// is whole lines.
size_t WholeLinesIn(const char* text, size_t length) {
    while (length > 0 && text[length - 1] != '\n') --length;
    return length;
}

// Writes `length` bytes of whole lines to standard output, at most MOST_IN_ONE_WRITE at once,
// each write cut at a line end. After a failure nothing more is written, and the part of a
// line that reached a file is taken away again: the report then ends with its last whole line.
void WriteWholeLines(const char* text, size_t length) {
    while (length > 0 && firstError == 0) {
        size_t part = length;
        if (part > MOST_IN_ONE_WRITE) {
            part = WholeLinesIn(text, MOST_IN_ONE_WRITE);
            if (part == 0) {
                // One line longer than that goes whole.
                const void* lineEnd = std::memchr(text + MOST_IN_ONE_WRITE, '\n', length - MOST_IN_ONE_WRITE);
                part = lineEnd == nullptr ? length : static_cast<const char*>(lineEnd) - text + 1;
            }
        }
        if (!BeginWritingReport()) {
            // A signal is ending the process: what is written stays whole.
            firstError = EINTR;
            return;
        }
        errno = 0;
        const size_t written = std::fwrite(text, 1, part, stdout);
        EndWritingReport();
        if (written < part) {
            NoteFailure();
            CutStandardOutputBack(written - WholeLinesIn(text, written));
            if (firstError == EPIPE) OnReaderGone();
            return;
        }
        text += part;
        length -= part;
    }
}

// Every write to standard output is one system call, so that none stops in the middle of a
// line: the C library's buffer would write wherever it is full.
void AskOutputOnce() {
    if (outputAsked) return;
    outputAsked = true;
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    outputIsTerminal = StandardOutputIsTerminal();
}

// Writes what waits, when enough does (or always, with `all`), or the terminal shows it.
void WriteWaiting(bool all) {
    if (waiting.empty() || (!all && !outputIsTerminal && waiting.size() < WRITE_ONCE_WAITING)) return;
    WriteWholeLines(waiting.data(), waiting.size());
    waiting.clear();
}

// Adds whole lines to the report.
void Add(const char* text, size_t length) {
    if (reportStream != nullptr) {
        errno = 0;
        if (std::fwrite(text, 1, length, reportStream) != length) NoteFailure();
        return;
    }
    AskOutputOnce();
    if (waiting.empty() && length >= WRITE_ONCE_WAITING) {
        // A block of report lines goes as it is, rather than copied first.
        WriteWholeLines(text, length);
        return;
    }
    waiting.append(text, length);
    WriteWaiting(false);
}

__attribute__((format(printf, 1, 2))) void Print(const char* format, ...) {
    char line[512];
    std::va_list arguments;
    va_start(arguments, format);
    std::va_list again;
    va_copy(again, arguments);
    const int length = std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    if (length < 0) {
        NoteFailure();
    } else if (static_cast<size_t>(length) < sizeof line) {
        Add(line, static_cast<size_t>(length));
    } else {
        std::string longer(static_cast<size_t>(length) + 1, '\0');
        std::vsnprintf(longer.data(), longer.size(), format, again);
        Add(longer.data(), static_cast<size_t>(length));
    }
    va_end(again);
}

void AppendDecimal(std::string& text, unsigned long long value) {
    char digits[24];
    const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, value);
    text.append(digits, end.ptr);
}

// A failure is kept for FlushReport, as every write's is.
void Flush() {
    if (reportStream == nullptr) {
        WriteWaiting(true);
        return;
    }
    errno = 0;
    if (std::fflush(reportStream) != 0 || std::ferror(reportStream)) NoteFailure();
}

// ---- The watch of the reader ----

enum WatchState { NOT_WATCHED, WATCHED, ENDING };

// Set by main's thread before the watching thread starts, and then only read, except `watch`,
// which either thread may move on (OnReaderGone), and `stopWatching`.
std::atomic<int> watch{NOT_WATCHED};
int statusWhenLeft = 0;
bool answerAtATerminal = false;
std::atomic<bool> questionWritten{false};  // all of the report and the question reached the pipe
std::atomic<bool> questionBeingWritten{false};
std::atomic<bool> stopWatching{false};
// Never freed: a way out that ends the process without stopping the watch must not find a
// thread still running in it as it is destroyed.
StartedThreads& Watcher() {
    static StartedThreads* threads = new StartedThreads;
    return *threads;
}

// For the thread that finds the run ending on another.
[[noreturn]] void WaitForTheEnd() {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// How long the watching thread waits at a time before it looks whether it is to stop. The
// watch ends once the answer is read, and the run then waits out the look under way: 25 ms
// on the average at 50 ms a look, up to a third of a run over a small warm tree. A script's
// answer comes at once, so its looks are short; a person's takes seconds, and 50 ms go
// unseen. (A pipe to wake the thread would hold two descriptors through the scan, and a
// signal would take one of the process's.)
constexpr int LOOK_EVERY_MS = 50;
constexpr int LOOK_EVERY_MS_FOR_A_SCRIPT = 5;

// The reader has gone: ends the run, unless the watch has ended, or the reader took all of it
// and the answer comes from a terminal. Either thread may get here first; the line is said
// once, and the other thread waits for the end.
void OnReaderGone() {
    if (watch != WATCHED) return;
    OutputPipe pipe;
    const bool tookAll = questionWritten && LookAtOutputPipe(pipe) == 0 && pipe.unread == 0;
    const int next = tookAll && answerAtATerminal ? NOT_WATCHED : ENDING;
    int watched = WATCHED;
    if (!watch.compare_exchange_strong(watched, next)) {
        if (watched == ENDING) WaitForTheEnd();
        return;
    }
    if (next == NOT_WATCHED) return;
    // As the log writes its errors; the log is not for any thread but main's.
    std::fputs(tookAll ? "Error: The report's reader has gone before the answer; nothing was removed\n"
                       : "Error: The report was not read to its end; nothing was removed\n",
               stderr);
    std::fflush(stderr);
    // Nothing was removed, and nothing was begun that must be finished: threads still reading
    // files end with the process.
    std::_Exit(statusWhenLeft);
}

void WatchTheReader() {
    while (!stopWatching) {
        bool gone = false;
        const int look = answerAtATerminal ? LOOK_EVERY_MS : LOOK_EVERY_MS_FOR_A_SCRIPT;
        if (WaitForOutputPipeReaderToLeave(look, gone) != 0) return;
        if (gone) {
            // A reader may take the question and leave before its write has even returned:
            // whether it took it all is known once it has.
            while (questionBeingWritten) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            OnReaderGone();
            return;
        }
    }
}

// Set by EndReport: who read the pipe as it was ended.
PipeReaders endedPipeReaders;

}  // namespace

void SetReportStream(std::FILE* stream) {
    reportStream = stream;
    firstError = 0;
}

void EndTheRunWhenTheReaderLeaves(int status) {
    FailWritesToAbandonedPipes();
    OutputPipe pipe;
    if (reportStream != nullptr || LookAtOutputPipe(pipe) != 0 || !pipe.isPipe) return;
    statusWhenLeft = status;
    answerAtATerminal = StandardInputIsTerminal();
    questionWritten = false;
    stopWatching = false;
    watch = WATCHED;
    // Without a thread of its own the watch still ends the run at the first write that fails.
    Watcher() = StartThreads(1, WatchTheReader);
}

void StopWatchingTheReader() {
    stopWatching = true;
    JoinThreads(Watcher());
    int watched = WATCHED;
    if (!watch.compare_exchange_strong(watched, NOT_WATCHED) && watched == ENDING) WaitForTheEnd();
}

void PrintStartingDirectories(const std::vector<std::string>& directories) {
    Print("directories: \n");
    for (const std::string& dir : directories) Print("%s\n", dir.c_str());
    Print("\n");
}

void PrintBrowsing(const std::string& dir) { Print("Browsing: %s\n", dir.c_str()); }

void PrintFound(size_t files) { Print("Found: %llu files\n", Count(files)); }

void PrintDuplicatesHeading() { Print("Duplicated files:\n"); }

void AppendDuplicateLine(std::string& lines, size_t number, const std::string& duplicate, uint64_t size,
                         const std::string& kept) {
    // A large report is mostly these lines, and printf's parsing of its format was most of
    // their cost.
    AppendDecimal(lines, Count(number));
    lines += ": ";
    lines += duplicate;
    lines += " [";
    AppendDecimal(lines, size);
    lines += "]  (";
    lines += kept;
    lines += ")\n";
}

void PrintLines(const std::string& lines) { Add(lines.data(), lines.size()); }

void PrintTotal(uint64_t bytes, size_t files) {
    Print("\nTotal: %llu kbytes in %llu files\n", static_cast<unsigned long long>(bytes >> 10), Count(files));
}

void PrintProcessed(size_t files) { Print("Processed: %llu files\n", Count(files)); }

namespace {

constexpr const char* QUESTION = "Remove duplicated files? (y/n)\n";

}  // namespace

void PrintQuestion() {
    questionBeingWritten = true;
    Print("%s", QUESTION);
    Flush();
    if (firstError == 0) questionWritten = true;
    questionBeingWritten = false;
}

void ShowQuestionOnStandardError() {
    std::fputs(QUESTION, stderr);
    std::fflush(stderr);
}

ReportReader WaitForTheReportToBeRead() {
    Flush();
    for (;;) {
        OutputPipe pipe;
        // A pipe that cannot be asked is taken as no pipe: the report went out as written.
        if (LookAtOutputPipe(pipe) != 0 || !pipe.isPipe) return ReportReader::NoPipe;
        if (pipe.readerGone) {
            OnReaderGone();
            return pipe.unread == 0 ? ReportReader::GoneAfterAll : ReportReader::GoneEarly;
        }
        if (pipe.unread == 0) return ReportReader::ReadAll;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void EndReport() {
    StopWatchingTheReader();
    Flush();
    // Found now, while the pipe is still this process's to name.
    if (FindOutputPipeReaders(endedPipeReaders) != 0) endedPipeReaders.found = false;
    // Should it fail, the reader sees the end when the program ends, as before.
    static_cast<void>(EndStandardOutput());
}

bool WaitForTheReportsReaderToEnd() {
    if (!endedPipeReaders.found) return false;
    WaitForPipeReadersToEnd(endedPipeReaders);
    endedPipeReaders.found = false;
    return true;
}

int FlushReport() {
    Flush();
    return firstError;
}
