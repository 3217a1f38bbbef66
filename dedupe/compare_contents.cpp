// The hash is evidence only that two files may be equal: files of equal length with
// different bytes can hash alike, and on a yes one of them would be deleted. So every pair is
// settled by its bytes.
#include "dedupe/compare_contents.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "app/platform.h"
#include "app/scan_state.h"
#include "dedupe/content_hash.h"
#include "dedupe/progress.h"

namespace {

struct OpenFile {
    FileRecord* record;
    int fd = -1;
    size_t result = 0;  // index into the results
};

// Fills `length` bytes from `offset`, or returns the error that kept it from doing so.
int ReadExactly(int fd, unsigned char* buffer, size_t length, uint64_t offset) {
    size_t done = 0;
    while (done < length) {
        const long n = ReadAt(fd, buffer + done, length - done, offset + done);
        if (n < 0) return errno;
        if (n == 0) return FILE_CHANGED_ERROR;
        done += static_cast<size_t>(n);
    }
    AddProgress(0, length);
    return 0;
}

int UnchangedAfterReading(const OpenFile& file) { return CheckStillAsRecorded(file.fd, *file.record); }

void Fail(OpenFile& file, int error, std::vector<Comparison>& results) {
    file.record->readError = error;
    results[file.result] = Comparison::Failed;
    CloseFile(file.fd);
    file.fd = -1;
}

// One pass over `kept` and one batch of candidates.
bool CompareBatch(FileRecord& kept, std::vector<OpenFile>& batch, std::vector<Comparison>& results) {
    const int keptFd = OpenAsRecorded(kept, kept.readError);
    if (keptFd < 0) {
        for (OpenFile& file : batch) CloseFile(file.fd);
        return false;
    }
    std::unique_ptr<unsigned char[]> keptBytes(new unsigned char[READ_CHUNK_SIZE]);
    std::unique_ptr<unsigned char[]> bytes(new unsigned char[READ_CHUNK_SIZE]);
    OpenFile keptFile{&kept, keptFd, 0};
    bool keptOk = true;
    size_t active = batch.size();
    for (uint64_t offset = 0; offset < kept.size && active > 0 && keptOk; offset += READ_CHUNK_SIZE) {
        const size_t length = static_cast<size_t>(std::min<uint64_t>(READ_CHUNK_SIZE, kept.size - offset));
        kept.readError = ReadExactly(keptFd, keptBytes.get(), length, offset);
        if (kept.readError != 0) {
            keptOk = false;
            break;
        }
        for (OpenFile& file : batch) {
            if (file.fd < 0) continue;
            const int error = ReadExactly(file.fd, bytes.get(), length, offset);
            if (error != 0) {
                Fail(file, error, results);
                --active;
            } else if (std::memcmp(bytes.get(), keptBytes.get(), length) != 0) {
                results[file.result] = Comparison::Different;
                CloseFile(file.fd);
                file.fd = -1;
                --active;
            }
        }
    }
    if (keptOk) {
        kept.readError = UnchangedAfterReading(keptFile);
        keptOk = kept.readError == 0;
    }
    for (OpenFile& file : batch) {
        if (file.fd < 0) continue;
        const int error = keptOk ? UnchangedAfterReading(file) : 0;
        if (error != 0) {
            Fail(file, error, results);
        } else {
            CloseFile(file.fd);
        }
    }
    CloseFile(keptFd);
    return keptOk;
}

using Buffer = std::unique_ptr<unsigned char[]>;

// Read buffers handed back and forth within one partition, so that each chunk costs no
// allocation.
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

// Files of one class that agree on the chunk just read, and those bytes.
struct Agreement {
    Buffer bytes;
    std::vector<size_t> members;
};

// Splits one class by the chunk at `offset`. Members that fail are closed and left out.
std::vector<Agreement> SplitByChunk(const std::vector<size_t>& members, std::vector<OpenFile>& files,
                                    size_t length, uint64_t offset, BufferPool& pool) {
    std::vector<Agreement> agreements;
    for (size_t m : members) {
        Buffer bytes = pool.Take();
        const int error = ReadExactly(files[m].fd, bytes.get(), length, offset);
        if (error != 0) {
            files[m].record->readError = error;
            pool.Give(std::move(bytes));
            continue;
        }
        auto same = std::find_if(agreements.begin(), agreements.end(), [&](const Agreement& a) {
            return std::memcmp(a.bytes.get(), bytes.get(), length) == 0;
        });
        if (same != agreements.end()) {
            same->members.push_back(m);
            pool.Give(std::move(bytes));
        } else {
            agreements.push_back({std::move(bytes), {m}});
        }
    }
    return agreements;
}

// Keeps only the members that are still as recorded after the whole read.
std::vector<size_t> StillUnchanged(const std::vector<size_t>& members, std::vector<OpenFile>& files) {
    std::vector<size_t> unchanged;
    for (size_t m : members) {
        const int error = UnchangedAfterReading(files[m]);
        if (error != 0) files[m].record->readError = error;
        else unchanged.push_back(m);
    }
    return unchanged;
}

}  // namespace

std::vector<std::vector<size_t>> PartitionByContent(const std::vector<FileRecord*>& members) {
    std::vector<OpenFile> files;
    std::vector<size_t> opened;
    for (size_t i = 0; i < members.size(); ++i) {
        files.push_back({members[i], OpenAsRecorded(*members[i], members[i]->readError), i});
        if (files.back().fd >= 0) opened.push_back(i);
    }
    std::vector<std::vector<size_t>> classes;
    if (opened.size() >= 2) classes.push_back(opened);
    BufferPool pool;
    const uint64_t size = members.empty() ? 0 : members.front()->size;
    for (uint64_t offset = 0; offset < size && !classes.empty(); offset += READ_CHUNK_SIZE) {
        const size_t length = static_cast<size_t>(std::min<uint64_t>(READ_CHUNK_SIZE, size - offset));
        std::vector<std::vector<size_t>> next;
        for (const std::vector<size_t>& sameSoFar : classes) {
            for (Agreement& agreement : SplitByChunk(sameSoFar, files, length, offset, pool)) {
                pool.Give(std::move(agreement.bytes));
                // A file that agrees with no other is unique: nothing more of it is read.
                if (agreement.members.size() >= 2) next.push_back(std::move(agreement.members));
            }
        }
        classes.swap(next);
    }
    std::vector<std::vector<size_t>> identical;
    for (const std::vector<size_t>& same : classes) {
        std::vector<size_t> unchanged = StillUnchanged(same, files);
        if (unchanged.size() >= 2) identical.push_back(std::move(unchanged));
    }
    for (const OpenFile& file : files) {
        if (file.fd >= 0) CloseFile(file.fd);
    }
    return identical;
}

bool CompareWithKept(FileRecord& kept, const std::vector<FileRecord*>& candidates,
                     std::vector<Comparison>& results) {
    results.assign(candidates.size(), Comparison::Same);
    for (size_t first = 0; first < candidates.size(); first += MAX_OPEN_PER_GROUP) {
        std::vector<OpenFile> batch;
        const size_t last = std::min(candidates.size(), first + MAX_OPEN_PER_GROUP);
        for (size_t i = first; i < last; ++i) {
            const int fd = OpenAsRecorded(*candidates[i], candidates[i]->readError);
            if (fd < 0) {
                results[i] = Comparison::Failed;
            } else {
                batch.push_back({candidates[i], fd, i});
            }
        }
        if (!CompareBatch(kept, batch, results)) return false;
    }
    return true;
}
