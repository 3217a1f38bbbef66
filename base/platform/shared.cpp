// The rules of the platform unit that do not depend on the system, once for both.
#include "base/platform/shared.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <wx/log.h>

namespace {

// Set by main's thread through DeferStopSignals and EraseLineOnStop, and read by the stop
// handler: on Linux a signal handler, on whichever thread the signal lands; on Windows a
// thread of the system's own. Lock-free atomics are safe in both.
std::atomic<int> deferringStop{0};
std::atomic<int> stopReceived{0};  // the first stop while deferred; only the handler sets it
std::atomic<int> eraseLineOnStop{0};
std::atomic<int> endingByStop{0};  // set by the stop handler once it erases the line for good
std::atomic<int> linesBeingDrawn{0};  // drawings between Begin and End, on any thread
// How long a stop waits for a drawing to end before it erases anyway: the drawing may be on
// the very thread that the signal interrupted, which cannot end it.
constexpr int MOST_MILLISECONDS_A_STOP_WAITS = 100;
// The same for a write of the report. One that the ending does not wait for is cut short when
// the process ends, wherever the system was in it; the report writes at most 256 KiB at once,
// which the system takes in far less than this even while it holds writers back.
constexpr int MOST_MILLISECONDS_AN_ENDING_WAITS_FOR_A_WRITE = 500;
std::atomic<int> reportWritesUnderWay{0};  // between BeginWritingReport and End, on any thread
std::atomic<int> endingReportWrites{0};    // set once by a signal on its way to end the process
// Whether the calling thread is between BeginWritingReport and End: a handler that interrupted
// that very thread cannot wait for its write, which has returned already. Only the thread
// itself writes it, and a handler on that thread reads it.
thread_local volatile bool writingReportHere = false;
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler may only touch lock-free atomics");

}  // namespace

bool IsLeftoverName(const std::string& name) { return name.rfind(REMOVAL_NAME_PREFIX, 0) == 0; }

namespace {

[[nodiscard]] int KeepIf(bool mustBeRegular, int opened, FileStatus& status, int& fd) {
    int error = StatOpenFile(opened, status);
    if (error == 0 && mustBeRegular && !status.regular) error = FILE_CHANGED_ERROR;
    if (error != 0) {
        CloseFile(opened);
        return error;
    }
    fd = opened;
    return 0;
}

}  // namespace

int KeepWithStatus(int opened, FileStatus& status, int& fd) { return KeepIf(false, opened, status, fd); }

int KeepIfRegularFile(int opened, FileStatus& status, int& fd) { return KeepIf(true, opened, status, fd); }

// Opening is the only sure test that a file can be read; the descriptor's own status then
// tells what was opened, even if the name was replaced after the listing.
void HandFirstBytesIfInMemory(int fd, ListedEntry& entry, WithFirstBytes withFirstBytes) {
    const size_t length = FirstBytesLength(entry.status);
    if (length == 0) return;
    unsigned char buffer[FIRST_BYTES_READ];
    size_t count = 0;
    if (ReadIfInMemory(fd, buffer, length, 0, count) != 0 || count != length) return;
    withFirstBytes(entry, buffer, length);
}

void TakeListedFile(int error, int fd, ListedEntry& entry, WithFirstBytes withFirstBytes) {
    entry.error = error;
    if (error == 0) {
        if (withFirstBytes != nullptr) HandFirstBytesIfInMemory(fd, entry, withFirstBytes);
        CloseFile(fd);
    } else if (error == FILE_CHANGED_ERROR) {
        entry.kind = EntryKind::Other;
        entry.error = 0;
    }
}

int EndStandardOutput() {
    // Closing alone would leave its number to the next file opened.
    const int null = OpenNullDevice(true);
    if (null < 0) return errno;
    return MoveDescriptor(null, 1);
}

void FillClosedStandardStreams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (!StandardStreamClosed(fd)) continue;
        const int opened = OpenNullDevice(fd == 2);
        // Failing, the stream stays without a descriptor, as it came: no worse than before.
        if (opened >= 0 && opened != fd) static_cast<void>(MoveDescriptor(opened, fd));
    }
}

void SendLogToStandardError(const wxMBConv& conv) {
    delete wxLog::SetActiveTarget(new wxLogStderr(nullptr, conv));
    wxLog::DisableTimestamp();
}

void LogSystemErrorLine(int error, const wxString& message, const wxString& note) {
    const int number = IsWindowsError(error) ? error - WINDOWS_ERROR_BASE : error;
    wxLogError("%s (error %d: %s)%s", message, number, ErrorText(error), note);
}

unsigned ProcessorCount() {
    const unsigned allowed = ProcessorsAllowed();
    if (allowed > 0) return allowed;
    const unsigned count = std::thread::hardware_concurrency();
    return count == 0 ? 1 : count;
}

void DeferStopSignals(bool defer) { deferringStop = defer ? 1 : 0; }

int StopSignalReceived() { return stopReceived; }

void EraseLineOnStop(bool erase) { eraseLineOnStop = erase ? 1 : 0; }

bool KeptStopWhileDeferred(int stop) {
    if (deferringStop == 0) return false;
    int none = 0;
    stopReceived.compare_exchange_strong(none, stop);
    return true;
}

// The drawing counts itself before it looks at endingByStop, and the stop sets endingByStop
// before it looks at the count: so either the drawing sees the stop and draws nothing, or the
// stop sees the drawing and waits for it.
bool ClaimLineForStop() {
    if (eraseLineOnStop == 0) return false;
    endingByStop = 1;
    for (int waited = 0; linesBeingDrawn != 0 && waited < MOST_MILLISECONDS_A_STOP_WAITS; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

bool BeginDrawingProgressLine() {
    ++linesBeingDrawn;
    if (endingByStop == 0) return true;
    --linesBeingDrawn;
    return false;
}

void EndDrawingProgressLine() { --linesBeingDrawn; }

// As for the progress line: the write counts itself before it looks at endingReportWrites,
// and the ending sets endingReportWrites before it looks at the count.
bool BeginWritingReport() {
    ++reportWritesUnderWay;
    if (endingReportWrites == 0) {
        writingReportHere = true;
        return true;
    }
    --reportWritesUnderWay;
    return false;
}

void EndWritingReport() {
    writingReportHere = false;
    --reportWritesUnderWay;
}

void EndingReportWrites() {
    endingReportWrites = 1;
    if (writingReportHere) return;
    for (int waited = 0; reportWritesUnderWay != 0 && waited < MOST_MILLISECONDS_AN_ENDING_WAITS_FOR_A_WRITE; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

namespace {

// Sizes cluster (many files of a few bytes, of 4 KiB), so they are spread by a multiplier that
// mixes their low bits into the high ones.
size_t PartOf(uint64_t size) { return static_cast<size_t>((size * 0x9E3779B97F4A7C15u) >> 58) % SizesSeen::PARTS; }

}  // namespace

bool SeenBefore(SizesSeen& seen, uint64_t size) {
    SizesSeen::Part& part = seen.parts[PartOf(size)];
    std::lock_guard<std::mutex> guard(part.lock);
    return !part.sizes.insert(size).second;
}

void ForgetSizes(SizesSeen& seen) {
    for (SizesSeen::Part& part : seen.parts) {
        std::lock_guard<std::mutex> guard(part.lock);
        std::unordered_set<uint64_t>().swap(part.sizes);
    }
}
