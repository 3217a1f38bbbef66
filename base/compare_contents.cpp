// The hash is evidence only that two files may be equal: files of equal length with
// different bytes can hash alike, and on a yes one of them would be deleted. So every pair is
// settled by its bytes.
#include "base/compare_contents.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <numeric>

#include "base/equal_runs.h"
#include "base/failure.h"
#include "base/keyed_hash.h"
#include "base/threads.h"
#include "base/platform/platform.h"
#include "base/progress.h"
#include "base/recorded_file.h"
#include "base/scan_state.h"

namespace {

using Buffer = std::unique_ptr<unsigned char[]>;
using Classes = std::vector<std::vector<size_t>>;

// One member being read: its record and its descriptor, -1 once it is closed.
struct OpenFile {
    FileRecord* record;
    int fd = -1;
    bool counts = false;  // counted as a file done on the progress line once it is closed
};

void Close(OpenFile& file) {
    if (file.fd < 0) return;
    CloseFile(file.fd);
    file.fd = -1;
    if (file.counts) AddProgress(1, 0);
}

void Fail(OpenFile& file, int error) {
    SetReadError(*file.record, error);
    Close(file);
}

OpenFile Open(FileRecord* record) {
    OpenFile file{record, -1};
    int error = OpenAsRecorded(*record, file.fd);
    if (error != 0) Fail(file, error);
    return file;
}

// Reads the chunk at `offset` of an open member, failing it on error. False once it failed.
bool ReadChunk(OpenFile& file, unsigned char* buffer, size_t length, uint64_t offset) {
    unsigned long reads = 0;
    const int error = ReadFully(file.fd, buffer, length, offset, reads);
    if (error != 0) {
        Fail(file, error);
        return false;
    }
    AddProgress(0, length);
    return true;
}

// After the last byte: fails the member unless it is still as recorded; closes it either way.
bool FinishReading(OpenFile& file) {
    const int error = CheckStillAsRecorded(file.fd, *file.record);
    if (error != 0) {
        Fail(file, error);
        return false;
    }
    Close(file);
    return true;
}

size_t ChunkLength(uint64_t size, uint64_t offset) {
    return static_cast<size_t>(std::min<uint64_t>(READ_CHUNK_SIZE, size - offset));
}

// Read buffers of READ_CHUNK_SIZE handed back and forth, so that a chunk costs no allocation:
// each thread keeps those it has used, from group to group, until LetGoOfReadBuffers. Taken
// anew for every group, they were most of the comparison's calls to the allocator, whose few
// heaps the reading threads then queued for. The pages of a buffer that no read has reached
// take no memory, so one that has held only small files costs a page or two.
struct BufferPool {
    std::vector<Buffer> spare;
    Buffer Take() {
        if (spare.empty()) return Buffer(new unsigned char[READ_CHUNK_SIZE]);
        Buffer buffer = std::move(spare.back());
        spare.pop_back();
        return buffer;
    }
    void Give(Buffer buffer) { spare.push_back(std::move(buffer)); }
};

// A thread finds its own pool through a plain pointer, and the pools are freed together: an
// object with a destructor of a thread's own is destroyed, in MinGW's programs, after the
// storage it lies in has gone with the thread, which crashed the Windows program.
std::mutex poolsLock;
std::vector<std::unique_ptr<BufferPool>> pools;  // every thread's, under poolsLock
thread_local BufferPool* threadPool = nullptr;

BufferPool& ReadBuffers() {
    if (threadPool == nullptr) {
        auto pool = std::make_unique<BufferPool>();
        threadPool = pool.get();
        const std::lock_guard<std::mutex> hold(poolsLock);
        pools.push_back(std::move(pool));
    }
    return *threadPool;
}

// Files of one class that agree on the chunk just read, and those bytes.
struct Agreement {
    Buffer bytes;
    std::vector<size_t> members;
};

// Splits one class by the chunk at `offset`. Members that fail are closed and left out.
std::vector<Agreement> SplitByChunk(const std::vector<size_t>& members, std::vector<OpenFile>& files,
                                    size_t length, uint64_t offset) {
    std::vector<Agreement> agreements;
    for (size_t m : members) {
        Buffer bytes = ReadBuffers().Take();
        if (!ReadChunk(files[m], bytes.get(), length, offset)) {
            ReadBuffers().Give(std::move(bytes));
            continue;
        }
        auto same = std::find_if(agreements.begin(), agreements.end(), [&](const Agreement& a) {
            return std::memcmp(a.bytes.get(), bytes.get(), length) == 0;
        });
        if (same != agreements.end()) {
            same->members.push_back(m);
            ReadBuffers().Give(std::move(bytes));
        } else {
            agreements.push_back({std::move(bytes), {m}});
        }
    }
    return agreements;
}

void CloseAll(std::vector<OpenFile>& files) {
    for (OpenFile& file : files) Close(file);
}

// Members larger than this are told that they will be read from start to end, which lets the
// system read ahead of each of them in large pieces of its own choosing, for all the members of
// a group at once. Asking it instead for the next 16 MiB of each member (POSIX_FADV_WILLNEED)
// held the reading thread while those reads were queued, in smaller pieces: a cold group of
// large copies took 1.6 times as long as with this hint.
constexpr uint64_t SEQUENTIAL_AFTER = 16 << 20;

void AdviseSequentialAll(const std::vector<size_t>& members, std::vector<OpenFile>& files) {
    for (size_t m : members) AdviseSequential(files[m].fd);
}

// Large files in memory are compared by ranges (RANGES_AFTER): read on one thread, a pair of
// large copies (a home's videos) was the last thing left of a scan whose thousands of other
// files took a fraction of that time. A cold file is read from start to end on one thread, as
// a disk wants it.

// How the members of a class compare on one range of their bytes: label[m] is the first
// member with the same bytes there; error[m] is why member m could not be read there, or 0.
struct RangeLabels {
    std::vector<size_t> label;
    std::vector<int> error;
};

// The members that agree on the chunk just read get the label of the first of them.
// REQUIRES: `label` holds the labels of the chunks before.
void RefineLabels(const std::vector<Buffer>& bytes, size_t length, RangeLabels& range) {
    const size_t count = range.label.size();
    std::vector<size_t> next(count);
    for (size_t m = 0; m < count; ++m) {
        next[m] = m;
        if (range.error[m] != 0) continue;
        for (size_t head = 0; head < m; ++head) {
            if (range.error[head] == 0 && next[head] == head && range.label[head] == range.label[m] &&
                std::memcmp(bytes[head].get(), bytes[m].get(), length) == 0) {
                next[m] = head;
                break;
            }
        }
    }
    range.label.swap(next);
}

bool AllApart(const RangeLabels& range) {
    for (size_t m = 0; m < range.label.size(); ++m) {
        if (range.error[m] == 0 && range.label[m] != m) return false;
    }
    return true;
}

// Compares the members on bytes [begin, end), each opened anew on the calling thread (a
// descriptor is its thread's own), until the range is read or `apart` tells that some range
// found them all different. What this thread opens is a file of its own, checked as the
// group's thread checks the ones it holds: bytes read from another file than the recorded one
// would make two different files a pair.
RangeLabels CompareRange(const std::vector<FileRecord*>& records, uint64_t begin, uint64_t end,
                         std::atomic<bool>& apart) {
    const size_t count = records.size();
    RangeLabels range{std::vector<size_t>(count, 0), std::vector<int>(count, 0)};
    std::vector<int> fds(count, -1);
    std::vector<Buffer> bytes;
    for (size_t m = 0; m < count; ++m) {
        range.error[m] = OpenAsRecorded(*records[m], fds[m]);
        bytes.emplace_back(new unsigned char[READ_CHUNK_SIZE]);
    }
    for (uint64_t offset = begin; offset < end && !apart.load(std::memory_order_relaxed); offset += READ_CHUNK_SIZE) {
        const size_t length = ChunkLength(end, offset);
        for (size_t m = 0; m < count; ++m) {
            if (range.error[m] != 0) continue;
            unsigned long reads = 0;
            range.error[m] = ReadFully(fds[m], bytes[m].get(), length, offset, reads);
            if (range.error[m] == 0) AddProgress(0, length);
        }
        RefineLabels(bytes, length, range);
        if (AllApart(range)) apart = true;
    }
    for (size_t m = 0; m < count; ++m) {
        if (fds[m] < 0) continue;
        if (range.error[m] == 0) range.error[m] = CheckStillAsRecorded(fds[m], *records[m]);
        CloseFile(fds[m]);
    }
    return range;
}

// How many threads may compare ranges of a class of `members` files while the group's thread
// holds them open, within the group's `openAtOnce` files: each holds all of them, and the two
// more that opening by path takes (also where threads share one table of descriptors); 0
// when fewer than two could.
unsigned RangeThreads(size_t members, size_t openAtOnce) {
    const size_t fit = openAtOnce > members ? (openAtOnce - members) / (members + 2) : 0;
    return fit >= 2 ? NestedThreadCount(fit) : 0;
}

bool RestInMemory(const std::vector<size_t>& members, std::vector<OpenFile>& files, uint64_t offset, uint64_t size) {
    for (size_t m : members) {
        bool inMemory = false;
        if (HeldInMemory(files[m].fd, offset, size - offset, inMemory) != 0 || !inMemory) return false;
    }
    return true;
}

// Settles the class `members` from `offset` to the end of the files by ranges side by side,
// into `settled`; members that fail in any range are failed here, on the thread that holds
// them, and a member alike with no other is closed.
void SettleByRanges(const std::vector<size_t>& members, std::vector<OpenFile>& files, uint64_t offset,
                    uint64_t size, unsigned threads, Classes& settled) {
    const uint64_t rest = size - offset;
    uint64_t length = std::max<uint64_t>(RANGE_AT_LEAST, (rest + 2 * threads - 1) / (2 * threads));
    length = (length + READ_CHUNK_SIZE - 1) / READ_CHUNK_SIZE * READ_CHUNK_SIZE;
    const size_t ranges = static_cast<size_t>((rest + length - 1) / length);
    std::vector<FileRecord*> records;
    for (size_t m : members) records.push_back(files[m].record);
    std::vector<RangeLabels> found(ranges);
    std::atomic<bool> apart{false};
    ParallelFor(ranges, threads, [&](size_t r) {
        const uint64_t begin = offset + r * length;
        found[r] = CompareRange(records, begin, std::min(size, begin + length), apart);
    });
    std::vector<char> readable(members.size(), 1);
    for (size_t i = 0; i < members.size(); ++i) {
        for (const RangeLabels& range : found) {
            if (range.error[i] == 0) continue;
            Fail(files[members[i]], range.error[i]);
            readable[i] = 0;
            break;
        }
    }
    // Alike to the end: alike on every range.
    std::vector<char> placed(members.size(), 0);
    for (size_t i = 0; i < members.size(); ++i) {
        if (!readable[i] || placed[i]) continue;
        std::vector<size_t> same{members[i]};
        for (size_t j = i + 1; j < members.size() && !apart; ++j) {
            if (!readable[j] || placed[j]) continue;
            bool alike = true;
            for (const RangeLabels& range : found) alike = alike && range.label[j] == range.label[i];
            if (!alike) continue;
            same.push_back(members[j]);
            placed[j] = 1;
        }
        if (same.size() >= 2) settled.push_back(std::move(same));
        else Close(files[members[i]]);  // unique: nothing more of it is read
    }
}

// Every member open at once, read chunk by chunk; a member alone in its content is closed.
// With `countFiles`, each member counts as a file done on the progress line when its reading
// ends, so that the count moves while a large group is read.
Classes SideBySide(const std::vector<FileRecord*>& members, bool countFiles, size_t openAtOnce) {
    std::vector<OpenFile> files;
    std::vector<size_t> opened;
    for (size_t i = 0; i < members.size(); ++i) {
        files.push_back(Open(members[i]));
        files.back().counts = countFiles;
        if (files.back().fd >= 0) opened.push_back(i);
        else if (countFiles) AddProgress(1, 0);
    }
    Classes classes;
    if (opened.size() >= 2) classes.push_back(opened);
    const uint64_t size = members.empty() ? 0 : members.front()->size;
    if (size > SEQUENTIAL_AFTER && !classes.empty()) AdviseSequentialAll(classes.front(), files);
    Classes settled;  // read to their ends by ranges
    for (uint64_t offset = 0; offset < size && !classes.empty(); offset += READ_CHUNK_SIZE) {
        if (offset == RANGES_AFTER && size - offset >= RANGES_AT_LEAST) {
            Classes sequential;
            for (std::vector<size_t>& sameSoFar : classes) {
                const unsigned threads = RangeThreads(sameSoFar.size(), openAtOnce);
                if (threads >= 2 && RestInMemory(sameSoFar, files, offset, size)) {
                    SettleByRanges(sameSoFar, files, offset, size, threads, settled);
                } else {
                    sequential.push_back(std::move(sameSoFar));
                }
            }
            classes.swap(sequential);
            if (classes.empty()) break;
        }
        Classes next;
        for (const std::vector<size_t>& sameSoFar : classes) {
            for (Agreement& agreement : SplitByChunk(sameSoFar, files, ChunkLength(size, offset), offset)) {
                ReadBuffers().Give(std::move(agreement.bytes));
                if (agreement.members.size() >= 2) {
                    next.push_back(std::move(agreement.members));
                } else {
                    Close(files[agreement.members.front()]);  // unique: nothing more of it is read
                }
            }
        }
        classes.swap(next);
    }
    for (std::vector<size_t>& same : settled) classes.push_back(std::move(same));
    Classes identical;
    for (const std::vector<size_t>& same : classes) {
        std::vector<size_t> unchanged;
        for (size_t m : same) {
            if (FinishReading(files[m])) unchanged.push_back(m);
        }
        if (unchanged.size() >= 2) identical.push_back(std::move(unchanged));
    }
    CloseAll(files);
    return identical;
}

// The keyed hash of the whole content of `record`, read once; false with readError set when
// it cannot be read as recorded.
bool WholeKeyedHash(FileRecord* record, KeyedHash& hash) {
    unsigned long reads = 0;
    const int error = ReadRecordedFile(
        *record, record->size,
        [&](const unsigned char* bytes, size_t length) {
            ExtendKeyedHash(hash, bytes, length);
            AddProgress(0, length);
        },
        reads);
    if (error != 0) SetReadError(*record, error);
    return error == 0;
}

// Pseudo and some user-space file systems give size 0 to files that hold bytes, so a file is
// taken as empty only when a read finds no byte in it. Every member is opened and read once, a
// few at a time, as a tree's empty files can be many thousands; those still as recorded, and
// empty, are one class.
bool ReadsEmpty(FileRecord* record) {
    OpenFile file = Open(record);
    if (file.fd < 0) return false;
    unsigned char byte;
    size_t count = 0;
    const int error = ReadAt(file.fd, &byte, 1, 0, count);
    if (error != 0 || count != 0) {
        Fail(file, error != 0 ? error : SIZE_UNTOLD_ERROR);
        return false;
    }
    return FinishReading(file);
}

Classes StillEmpty(const std::vector<FileRecord*>& members, size_t openAtOnce) {
    std::vector<char> unchanged(members.size(), 0);
    ParallelFor(members.size(), NestedThreadCount(openAtOnce), [&](size_t i) {
        unchanged[i] = ReadsEmpty(members[i]);
        AddProgress(1, 0);
    });
    std::vector<size_t> same;
    for (size_t i = 0; i < members.size(); ++i) {
        if (unchanged[i]) same.push_back(i);
    }
    if (same.size() < 2) return {};
    return {same};
}

// Indices into `members` in runs of two or more with equal keyed hashes, each run in
// increasing order. Members are hashed side by side, each on its own thread with one file
// open, within the files this group may hold open.
Classes RunsOfEqualKeyedHash(const std::vector<FileRecord*>& members, size_t openAtOnce) {
    std::vector<std::pair<uint64_t, size_t>> hashed(members.size());
    std::vector<char> readable(members.size(), 0);
    ParallelFor(members.size(), NestedThreadCount(openAtOnce), [&](size_t i) {
        KeyedHash hash;
        readable[i] = WholeKeyedHash(members[i], hash);
        hashed[i] = {hash.value, i};
    });
    std::vector<std::pair<uint64_t, size_t>> sorted;
    for (size_t i = 0; i < members.size(); ++i) {
        if (readable[i]) sorted.push_back(hashed[i]);
    }
    std::sort(sorted.begin(), sorted.end());
    Classes runs;
    for (size_t first = 0, last; first < sorted.size(); first = last) {
        last = EndOfRun(sorted, first, sorted.size(), [](const auto& a, const auto& b) { return a.first == b.first; });
        if (last - first < 2) continue;
        runs.emplace_back();
        for (size_t i = first; i < last; ++i) runs.back().push_back(sorted[i].second);
    }
    return runs;
}

// Confirms a run of equal keyed hashes against its first member, batch by batch. Members that
// differ from it after all (a collision, or a change) are settled among themselves again.
void ConfirmRun(const std::vector<FileRecord*>& members, std::vector<size_t> run, size_t openAtOnce,
                Classes& classes) {
    while (run.size() >= 2) {
        const size_t first = run.front();
        std::vector<size_t> same{first}, rest;
        for (size_t begin = 1; begin < run.size() && members[first]->readError == 0; begin += openAtOnce - 1) {
            const size_t end = std::min(run.size(), begin + openAtOnce - 1);
            std::vector<FileRecord*> batch{members[first]};
            for (size_t i = begin; i < end; ++i) batch.push_back(members[run[i]]);
            std::vector<bool> settled(batch.size(), false);
            for (const std::vector<size_t>& found : SideBySide(batch, false, openAtOnce)) {
                for (size_t b : found) settled[b] = true;
                auto& into = found.front() == 0 ? same : rest;
                for (size_t b : found) if (b != 0) into.push_back(run[begin + b - 1]);
            }
            for (size_t b = 1; b < batch.size(); ++b) {
                if (!settled[b] && batch[b]->readError == 0) rest.push_back(run[begin + b - 1]);
            }
        }
        if (members[first]->readError != 0) {
            run.erase(run.begin());  // it changed: the others start over without it
            continue;
        }
        if (same.size() >= 2) classes.push_back(std::move(same));
        std::sort(rest.begin(), rest.end());
        run.swap(rest);
    }
}

}  // namespace

Classes PartitionByContent(const std::vector<FileRecord*>& members, size_t openAtOnce) {
    REQUIRES(openAtOnce >= 2);
    REQUIRES(std::all_of(members.begin(), members.end(),
                         [&](const FileRecord* member) { return member->size == members.front()->size; }));
    if (!members.empty() && members.front()->size == 0) return StillEmpty(members, openAtOnce);
    if (members.size() <= openAtOnce) return SideBySide(members, true, openAtOnce);
    Classes classes;
    for (std::vector<size_t>& run : RunsOfEqualKeyedHash(members, openAtOnce)) ConfirmRun(members, std::move(run), openAtOnce, classes);
    std::sort(classes.begin(), classes.end());
    return classes;
}

int CompareOpenFiles(int a, int b, uint64_t size) {
    BufferPool& pool = ReadBuffers();
    Buffer bytesA = pool.Take(), bytesB = pool.Take();
    if (size > SEQUENTIAL_AFTER) {
        AdviseSequential(a);
        AdviseSequential(b);
    }
    int error = 0;
    unsigned long reads = 0;
    for (uint64_t offset = 0; offset < size && error == 0; offset += READ_CHUNK_SIZE) {
        const size_t length = ChunkLength(size, offset);
        error = ReadFully(a, bytesA.get(), length, offset, reads);
        if (error == 0) error = ReadFully(b, bytesB.get(), length, offset, reads);
        if (error == 0 && std::memcmp(bytesA.get(), bytesB.get(), length) != 0) error = FILE_CHANGED_ERROR;
    }
    pool.Give(std::move(bytesA));
    pool.Give(std::move(bytesB));
    return error;
}

void LetGoOfReadBuffers() {
    const std::lock_guard<std::mutex> hold(poolsLock);
    pools.clear();
    threadPool = nullptr;
}
