/*
 * Writes the report's lines to one stream and remembers the first error met on the way. The print
 * functions return nothing, so a failed write shows only when ReportWritten flushes and hands that
 * error back.
 */
#include "app/report_output.h"

#include <cerrno>
#include <cstdarg>

namespace {

std::FILE* reportStream = nullptr;
int firstError = 0;

std::FILE* Stream() { return reportStream != nullptr ? reportStream : stdout; }

void NoteFailure() {
    // Keeps the earliest error; EIO stands in when the library left errno at zero, so a failure is
    // never recorded as 0.
    if (firstError == 0) firstError = errno != 0 ? errno : EIO;
}

__attribute__((format(printf, 1, 2))) void Print(const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    errno = 0;
    if (std::vfprintf(Stream(), format, arguments) < 0) NoteFailure();
    va_end(arguments);
}

bool Flush() {
    errno = 0;
    // The stream's error flag also reveals a write that failed earlier, even when this flush
    // succeeds.
    if (std::fflush(Stream()) != 0 || std::ferror(Stream())) NoteFailure();
    return firstError == 0;
}

}  // namespace

// A null stream selects stdout again, and any error remembered so far is forgotten.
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

void PrintFound(size_t files) { Print("Found: %zu files\n", files); }

void PrintDuplicatesHeading() { Print("Duplicated files:\n"); }

void PrintDuplicateLine(size_t number, const std::string& duplicate, uint64_t size, const std::string& kept) {
    Print("%zu: %s [%llu]  (%s)\n", number, duplicate.c_str(), static_cast<unsigned long long>(size), kept.c_str());
}

void PrintTotal(uint64_t bytes, size_t files) {
    // The shift rounds down to whole units of 1,024 bytes: 2,560 bytes print as 2, and 1,000 as 0.
    Print("\nTotal: %llu kbytes in %zu files\n", static_cast<unsigned long long>(bytes >> 10), files);
}

void PrintProcessed(size_t files) { Print("Processed: %zu files\n", files); }

namespace {

constexpr const char* QUESTION = "Remove duplicated files? (y/n)\n";

}  // namespace

void PrintQuestion() {
    Print("%s", QUESTION);
    Flush();
}

// Bypasses Print, so a failure here does not count against the report.
void ShowQuestionOnStandardError() {
    std::fputs(QUESTION, stderr);
    std::fflush(stderr);
}

bool ReportWritten(int& error) {
    const bool written = Flush();
    error = firstError;
    return written;
}
