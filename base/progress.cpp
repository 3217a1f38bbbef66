#include "base/progress.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "base/platform/platform.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto FIRST_DRAW_AFTER = std::chrono::milliseconds(250);
constexpr auto REDRAW_EVERY = std::chrono::milliseconds(250);
// Long enough to be seen, short beside a pass that took long enough to show.
constexpr auto LAST_DRAWING_SHOWS = std::chrono::milliseconds(150);

// Set by StartProgress before the workers start and read-only while they run, except for the
// atomic counters and `nextDraw`; `drawn` and the drawing itself are guarded by `drawing`.
struct Progress {
    bool shown = false;  // standard error is a terminal
    const char* what = "";
    uint64_t found = 0;  // the files the walk found, or 0 when not given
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

// The whole percent of the pass done, 100 only once all of it is.
unsigned PercentDone(uint64_t filesDone, uint64_t bytesDone) {
    const double all = static_cast<double>(progress.bytes) + static_cast<double>(progress.files) * OPEN_COST_IN_BYTES;
    if (all <= 0) return 100;
    const double done = static_cast<double>(bytesDone) + static_cast<double>(filesDone) * OPEN_COST_IN_BYTES;
    const unsigned percent = static_cast<unsigned>(100 * done / all);
    return filesDone == progress.files && bytesDone == progress.bytes ? 100 : std::min(percent, 99u);
}

// REQUIRES: progress.drawing is held.
void Draw() {
    if (!BeginDrawingProgressLine()) return;
    const double seconds = std::chrono::duration<double>(Clock::now() - progress.start).count();
    // Work counted twice (a file that is read again) never shows as more than there is.
    const uint64_t bytesDone = std::min(progress.bytesDone.load(), progress.bytes);
    const uint64_t filesDone = std::min(progress.filesDone.load(), progress.files);
    // Files of the walk that this pass has no need to read are done with from its start.
    const uint64_t stated = std::max(progress.found, progress.files);
    char done[32], total[32], rate[32], line[192];
    PrintAmount(done, sizeof done, static_cast<double>(bytesDone));
    PrintAmount(total, sizeof total, static_cast<double>(progress.bytes));
    PrintAmount(rate, sizeof rate, seconds > 0 ? static_cast<double>(bytesDone) / seconds : 0);
    const int length = std::snprintf(line, sizeof line, "%s: %u%%, %llu of %llu files, %s of %s, %s/s", progress.what,
                                     PercentDone(filesDone, bytesDone),
                                     static_cast<unsigned long long>(stated - progress.files + filesDone),
                                     static_cast<unsigned long long>(stated), done, total, rate);
    // A line as wide as the terminal would wrap at once. The width is asked at every drawing,
    // so the line follows a resize; a window narrowed between two drawings may still wrap the
    // old line, which the cursor at its start lets the next erasing clear.
    const unsigned width = TerminalWidth();
    const int shown = width == 0 ? length : std::min<int>(length, static_cast<int>(width) - 1);
    // Set before the line shows, so that a stop never finds a line it does not know of.
    EraseLineOnStop(true);
    std::fprintf(stderr, "%s%.*s\r", ERASE_LINE, std::max(shown, 0), line);
    std::fflush(stderr);
    EndDrawingProgressLine();
    progress.drawn = true;
}

}  // namespace

void CountProgressAgainst(uint64_t filesFound) { progress.found = filesFound; }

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

void TakeProgressCountedFor(uint64_t files, uint64_t bytes) {
    filesOnThisThread += files;
    bytesOnThisThread += bytes;
}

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
        // The many small groups that come last can go by between two drawings, and the line
        // seemed to stop far from its end: it shows how the pass ended, for a moment, first.
        Draw();
        std::this_thread::sleep_for(LAST_DRAWING_SHOWS);
        std::fputs(ERASE_LINE, stderr);
        std::fflush(stderr);
    }
    EraseLineOnStop(false);
    progress.shown = false;
}
