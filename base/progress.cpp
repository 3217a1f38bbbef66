#include "base/progress.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/platform/platform.h"
#include "base/threads.h"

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

// The line's fields in the order a narrow window drops them from the end: the share done
// first, which it keeps longest.
constexpr int FIELDS = 4;
constexpr size_t FIELD_SIZE = 80;

// "Comparing: 17%, 213 of 297138 files, 5.2 GB of 18.0 GB, 1.1 GB/s", with as many whole
// fields as fit in `room` characters after the name, and no field at all when even the name
// does not fit: a number cut short would read as another number.
int FitFields(const char (&fields)[FIELDS][FIELD_SIZE], size_t room, char* line, size_t size) {
    size_t length = std::strlen(progress.what);
    if (length > room || length >= size) return 0;
    std::memcpy(line, progress.what, length);
    for (int f = 0; f < FIELDS; ++f) {
        const size_t added = 2 + std::strlen(fields[f]);
        if (length + added > room || length + added >= size) break;
        std::memcpy(line + length, f == 0 ? ": " : ", ", 2);
        std::memcpy(line + length + 2, fields[f], added - 2);
        length += added;
    }
    return static_cast<int>(length);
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
    char done[32], total[32], rate[32], fields[FIELDS][FIELD_SIZE], line[192];
    PrintAmount(done, sizeof done, static_cast<double>(bytesDone));
    PrintAmount(total, sizeof total, static_cast<double>(progress.bytes));
    PrintAmount(rate, sizeof rate, seconds > 0 ? static_cast<double>(bytesDone) / seconds : 0);
    std::snprintf(fields[0], FIELD_SIZE, "%u%%", PercentDone(filesDone, bytesDone));
    std::snprintf(fields[1], FIELD_SIZE, "%llu of %llu files",
                  static_cast<unsigned long long>(stated - progress.files + filesDone),
                  static_cast<unsigned long long>(stated));
    std::snprintf(fields[2], FIELD_SIZE, "%s of %s", done, total);
    std::snprintf(fields[3], FIELD_SIZE, "%s/s", rate);
    // A line as wide as the terminal would wrap at once. The width is asked at every drawing,
    // so the line follows a resize; a window narrowed between two drawings may still wrap the
    // old line, which the cursor at its start lets the next erasing clear, and one narrowed
    // just as it is drawn cuts it (WRAP_OFF).
    const unsigned width = TerminalWidth();
    const int length = FitFields(fields, width == 0 ? sizeof line : width - 1, line, sizeof line);
    // Set before the line shows, so that a stop never finds a line it does not know of.
    EraseLineOnStop(true);
    std::fprintf(stderr, "%s%s%.*s\r%s", WRAP_OFF, ERASE_LINE, length, line, WRAP_ON);
    std::fflush(stderr);
    EndDrawingProgressLine();
    progress.drawn = true;
}

// A pager reading the report through a pipe holds the terminal, where the line would be drawn
// over its own; once the report has been read, standard output is a pipe no more (EndReport).
bool ReportGoesIntoAPipe() {
    OutputPipe pipe;
    return LookAtOutputPipe(pipe) == 0 && pipe.isPipe;
}

}  // namespace

namespace {

// Set by StartRemovalProgress before any removal thread starts, then only read; the counts
// are atomic; `stop` is guarded by `lock`; `drawn` is the drawing thread's until it is joined.
struct RemovalProgress {
    uint64_t listed = 0;
    Clock::time_point start;
    std::atomic<uint64_t> tried{0};
    std::atomic<uint64_t> removed{0};
    std::atomic<uint64_t> freed{0};
    std::mutex lock;
    std::condition_variable wake;
    bool stop = false;
    bool drawn = false;
    StartedThreads drawer;
};

RemovalProgress removal;

// As many of `fields` as fit in `width` columns (all of them when it is 0), joined by ", ".
std::string WholeFieldsThatFit(const std::vector<std::string>& fields, unsigned width) {
    std::string line;
    for (const std::string& field : fields) {
        const std::string longer = line.empty() ? field : line + ", " + field;
        // A line as wide as the terminal would wrap at once.
        if (width != 0 && longer.size() >= width) break;
        line = longer;
    }
    return line;
}

void DrawRemoval() {
    if (!BeginDrawingProgressLine()) return;
    const uint64_t tried = removal.tried.load(), removed = removal.removed.load();
    const unsigned percent = removal.listed == 0 ? 100 : static_cast<unsigned>(100 * tried / removal.listed);
    const std::vector<std::string> fields = {
        "Removing: " + std::to_string(tried == removal.listed ? 100 : std::min(percent, 99u)) + "%",
        std::to_string(removed) + " of " + std::to_string(removal.listed) + " duplicates removed",
        InBinaryUnits(removal.freed.load()) + " freed",
    };
    const std::string line = WholeFieldsThatFit(fields, TerminalWidth());
    EraseLineOnStop(true);
    std::fprintf(stderr, "%s%s%s\r%s", WRAP_OFF, ERASE_LINE, line.c_str(), WRAP_ON);
    std::fflush(stderr);
    EndDrawingProgressLine();
    removal.drawn = true;
}

void DrawRemovalUntilStopped() {
    std::unique_lock<std::mutex> hold(removal.lock);
    if (removal.wake.wait_until(hold, removal.start + FIRST_DRAW_AFTER, [] { return removal.stop; })) return;
    do {
        DrawRemoval();
    } while (!removal.wake.wait_for(hold, REDRAW_EVERY, [] { return removal.stop; }));
}

}  // namespace

void StartRemovalProgress(uint64_t listed) {
    removal.listed = listed;
    removal.tried = 0;
    removal.removed = 0;
    removal.freed = 0;
    removal.stop = false;
    removal.drawn = false;
    removal.start = Clock::now();
    if (StandardErrorIsTerminal()) removal.drawer = StartThreads(1, DrawRemovalUntilStopped);
}

void CountRemoval(bool removed, uint64_t freedBytes) {
    ++removal.tried;
    if (removed) ++removal.removed;
    removal.freed += freedBytes;
}

void FinishRemovalProgress() {
    if (removal.drawer.empty()) return;
    {
        const std::lock_guard<std::mutex> hold(removal.lock);
        removal.stop = true;
    }
    removal.wake.notify_all();
    JoinThreads(removal.drawer);
    if (removal.drawn) {
        std::fputs(ERASE_LINE, stderr);
        std::fflush(stderr);
    }
    EraseLineOnStop(false);
}

std::string InBinaryUnits(uint64_t bytes) {
    const char* units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    unsigned unit = 0;
    // In tenths of the unit, so that the one decimal is cut, never rounded up past the unit.
    uint64_t scaled = bytes;
    while (scaled >= uint64_t{1024} * 1024 && unit + 1 < sizeof units / sizeof *units) {
        scaled >>= 10;
        ++unit;
    }
    const uint64_t tenths = scaled * 10 / 1024;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " " + units[unit];
}

void CountProgressAgainst(uint64_t filesFound) { progress.found = filesFound; }

void StartProgress(const char* what, uint64_t files, uint64_t bytes) {
    progress.shown = StandardErrorIsTerminal() && !ReportGoesIntoAPipe();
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
