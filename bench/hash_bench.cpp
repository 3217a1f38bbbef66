// The content hash: the kernel against the one-multiply-per-byte definition, and hashing a
// cached file against only reading it in the same chunks.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/platform/platform.h"
#include "base/scan_state.h"
#include "dedupe/content_hash.h"
#include "base/hash_kernel.h"

namespace {

// The seed is fixed, so every run hashes the same bytes; each byte is the low 8 bits of one 64-bit
// draw.
std::vector<unsigned char> RandomBuffer(size_t size) {
    std::mt19937_64 random(1);
    std::vector<unsigned char> buffer(size);
    for (unsigned char& byte : buffer) byte = static_cast<unsigned char>(random());
    return buffer;
}

template <uint64_t (*Kernel)(uint64_t, const unsigned char*, size_t)>
void BM_Kernel(benchmark::State& state) {
    const std::vector<unsigned char> buffer = RandomBuffer(READ_CHUNK_SIZE);
    uint64_t hash = 0;
    for (auto _ : state) {
        // The result seeds the next call, so the iterations form one dependent chain, as the
        // successive chunks of a file do in HashFileContents.
        hash = Kernel(hash, buffer.data(), buffer.size());
        benchmark::DoNotOptimize(hash);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buffer.size()));
    state.SetLabel(HashKernelUsesAvx2() ? "avx2 available" : "no avx2");
}
BENCHMARK_TEMPLATE(BM_Kernel, ExtendHashPlain)->Name("Kernel/Plain");
BENCHMARK_TEMPLATE(BM_Kernel, ExtendHashPortable)->Name("Kernel/Portable");
BENCHMARK_TEMPLATE(BM_Kernel, ExtendHash)->Name("Kernel/Chosen");

constexpr uint64_t FILE_SIZE = uint64_t{1} << 30;

// One cached file of 1 GiB, made once per run beside the system's temporary files.
const FileRecord& CachedFile() {
    static FileRecord record;
    // A size of 0 marks the file as not yet made. The record assigned at the end carries the real
    // size, so later calls skip the work and both file benchmarks share one file.
    if (record.size == 0) {
        const char* tmp = std::getenv("TMPDIR");
        DirectoryQueue.assign(1, {tmp != nullptr ? tmp : "/tmp"});
        SetName(record, "sorvane-bench-1gib");
        const std::string path = PathOf(record);
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const std::vector<unsigned char> chunk = RandomBuffer(1 << 20);
        // The same random mebibyte is written 1024 times (2^30 / 2^20). A failed open ends here as
        // well: write on a descriptor of -1 returns -1, which is not the chunk's length.
        for (uint64_t done = 0; done < FILE_SIZE; done += chunk.size()) {
            if (write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) std::abort();
        }
        close(fd);
        FileStatus status;
        int opened = -1;
        // The status is taken only after the writing descriptor is closed, so the record describes
        // the finished file; HashFileContents refuses a file that no longer matches its record.
        if (OpenForReading(path, status, opened) != 0) std::abort();
        CloseFile(opened);
        record = RecordOf(NameOf(record), 0, status, WallClockNs());
    }
    return record;
}

void BM_HashCachedFile(benchmark::State& state) {
    const FileRecord& record = CachedFile();
    for (auto _ : state) {
        ContentHash hash;
        if (HashFileContents(record, hash) != 0) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(hash.value);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * record.size));
}
// Rates come from wall time, because time spent waiting in reads is not processor time.
BENCHMARK(BM_HashCachedFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadCachedFile(benchmark::State& state) {
    const FileRecord& record = CachedFile();
    // Allocated before the loop, so that its cost stays out of the timed iterations.
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[READ_CHUNK_SIZE]);
    for (auto _ : state) {
        FileStatus status;
        int fd = -1;
        if (OpenForReading(PathOf(record), status, fd) != 0) state.SkipWithError("open failed");
        uint64_t offset = 0;
        // n starts at 1 only to enter the loop; ReadAt then sets it to the bytes read, and either
        // 0 at the end of the file or a nonzero return stops the loop.
        for (size_t n = 1; n > 0 && ReadAt(fd, buffer.get(), READ_CHUNK_SIZE, offset, n) == 0;) offset += n;
        CloseFile(fd);
        benchmark::DoNotOptimize(offset);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * record.size));
}
BENCHMARK(BM_ReadCachedFile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (CachedFile().size != 0) unlink(PathOf(CachedFile()).c_str());
    return 0;
}
