#include "base/progress.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "base/platform.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto FIRST_DRAW_AFTER = std::chrono::milliseconds(250);
constexpr auto REDRAW_EVERY = std::chrono::milliseconds(250);

// Set by StartProgress before the workers start and read-only while they run, except for the
// atomic counters and `nextDraw`; `drawn` and the drawing itself are guarded by `drawing`.
struct Progress {
    bool shown = false;  // standard error is a terminal
    const char* what = "";
    uint64_t files = 0;
    uint64_t bytes = 0;
    Clock::time_point start;
    std::atomic<uint64_t> filesDone{0};
    std::atomic<uint64_t> bytesDone{0};
    std::atomic<int64_t> nextDraw{0};  // clock ticks
    std::mutex drawing;
    bool drawn = false;
};

Progress progress;
thread_local uint64_t filesOnThisThread = 0;
thread_local uint64_t bytesOnThisThread = 0;

void PrintAmount(char* out, size_t size, double bytes) {
    const char* units[] = {"B", "KB", "MB", "GB", "TB", "PB"};
    unsigned unit = 0;
    while (bytes >= 1000 && unit + 1 < sizeof units / sizeof *units) {
        bytes /= 1000;
        ++unit;
    }
    std::snprintf(out, size, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
}

// REQUIRES: progress.drawing is held.
void Draw() {
    const double seconds = std::chrono::duration<double>(Clock::now() - progress.start).count();
    // Work counted twice (a file that is read again) never shows as more than there is.
    const uint64_t bytesDone = std::min(progress.bytesDone.load(), progress.bytes);
    const uint64_t filesDone = std::min(progress.filesDone.load(), progress.files);
    char done[32], total[32], rate[32], line[160];
    PrintAmount(done, sizeof done, static_cast<double>(bytesDone));
    PrintAmount(total, sizeof total, static_cast<double>(progress.bytes));
    PrintAmount(rate, sizeof rate, seconds > 0 ? static_cast<double>(bytesDone) / seconds : 0);
    const int length = std::snprintf(line, sizeof line, "%s: %llu of %llu files, %s of %s, %s/s", progress.what,
                                     static_cast<unsigned long long>(filesDone),
                                     static_cast<unsigned long long>(progress.files), done, total, rate);
    // A line wider than the terminal wraps, and the erasing would leave its first part behind.
    // The width is asked at every drawing, so the line follows a resize.
    const unsigned width = TerminalWidth();
    const int shown = width == 0 ? length : std::min<int>(length, static_cast<int>(width) - 1);
    std::fprintf(stderr, "%s%.*s", ERASE_LINE, std::max(shown, 0), line);
    std::fflush(stderr);
    progress.drawn = true;
    EraseLineOnStop(true);
}

}  // namespace

void StartProgress(const char* what, uint64_t files, uint64_t bytes) {
    progress.shown = StandardErrorIsTerminal();
    progress.what = what;
    progress.files = files;
    progress.bytes = bytes;
    progress.filesDone = 0;
    progress.bytesDone = 0;
    progress.start = Clock::now();
    progress.nextDraw = (progress.start + FIRST_DRAW_AFTER).time_since_epoch().count();
    progress.drawn = false;
}

uint64_t FilesCountedOnThisThread() { return filesOnThisThread; }

uint64_t BytesCountedOnThisThread() { return bytesOnThisThread; }

void AddProgress(uint64_t files, uint64_t bytes) {
    filesOnThisThread += files;
    bytesOnThisThread += bytes;
    if (!progress.shown) return;
    progress.filesDone += files;
    progress.bytesDone += bytes;
    const int64_t now = Clock::now().time_since_epoch().count();
    int64_t due = progress.nextDraw.load();
    // Only the thread that moves the next drawing time on draws.
    if (now < due || !progress.nextDraw.compare_exchange_strong(due, now + Clock::duration(REDRAW_EVERY).count())) {
        return;
    }
    std::lock_guard<std::mutex> guard(progress.drawing);
    if (progress.shown) Draw();
}

void FinishProgress() {
    if (!progress.shown) return;
    std::lock_guard<std::mutex> guard(progress.drawing);
    if (progress.drawn) {
        std::fputs(ERASE_LINE, stderr);
        std::fflush(stderr);
    }
    EraseLineOnStop(false);
    progress.shown = false;
}
