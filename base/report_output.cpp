#include "base/report_output.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdarg>
#include <thread>

#include "base/platform/platform.h"

namespace {

// Only the thread that runs main prints, between the phases' threads, never from one of them:
// these need no guard. SetReportStream sets both, every failed write sets firstError once.
std::FILE* reportStream = nullptr;
int firstError = 0;

// Counts go out as unsigned long long: the report is printed by the C library, and every one
// knows %llu, not every one %zu (Windows' msvcrt does not). The log may use %zu: wxWidgets
// rewrites it for the library it formats with.
unsigned long long Count(size_t count) { return count; }

std::FILE* Stream() { return reportStream != nullptr ? reportStream : stdout; }

void NoteFailure() {
    if (firstError == 0) firstError = errno != 0 ? errno : EIO;
}

__attribute__((format(printf, 1, 2))) void Print(const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    errno = 0;
    if (std::vfprintf(Stream(), format, arguments) < 0) NoteFailure();
    va_end(arguments);
}

void Write(const std::string& text) {
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), Stream()) != text.size()) NoteFailure();
}

void AppendDecimal(std::string& text, unsigned long long value) {
    char digits[24];
    const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, value);
    text.append(digits, end.ptr);
}

// A failure is kept for FlushReport, as every write's is.
void Flush() {
    errno = 0;
    if (std::fflush(Stream()) != 0 || std::ferror(Stream())) NoteFailure();
}

}  // namespace

void SetReportStream(std::FILE* stream) {
    reportStream = stream;
    firstError = 0;
}

void PrintStartingDirectories(const std::vector<std::string>& directories) {
    Print("directories: \n");
    for (const std::string& dir : directories) Print("%s\n", dir.c_str());
    Print("\n");
}

void PrintBrowsing(const std::string& dir) { Print("Browsing: %s\n", dir.c_str()); }

void PrintFound(size_t files) { Print("Found: %llu files\n", Count(files)); }

void PrintDuplicatesHeading() {
    // From here on the report is what a yes acts on: a reader that leaves is told, by the
    // status and a line, that nothing was removed, rather than the run ending without a word.
    // Before, ending at once spares a scan whose report nobody reads.
    FailWritesToAbandonedPipes();
    Print("Duplicated files:\n");
}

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

void PrintLines(const std::string& lines) { Write(lines); }

void PrintTotal(uint64_t bytes, size_t files) {
    Print("\nTotal: %llu kbytes in %llu files\n", static_cast<unsigned long long>(bytes >> 10), Count(files));
}

void PrintProcessed(size_t files) { Print("Processed: %llu files\n", Count(files)); }

namespace {

constexpr const char* QUESTION = "Remove duplicated files? (y/n)\n";

}  // namespace

void PrintQuestion() {
    Print("%s", QUESTION);
    Flush();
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
        if (pipe.readerGone) return pipe.unread == 0 ? ReportReader::GoneAfterAll : ReportReader::GoneEarly;
        if (pipe.unread == 0) return ReportReader::ReadAll;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void EndReport() {
    Flush();
    // Should it fail, the reader sees the end when the program ends, as before.
    static_cast<void>(EndStandardOutput());
}

int FlushReport() {
    Flush();
    return firstError;
}
