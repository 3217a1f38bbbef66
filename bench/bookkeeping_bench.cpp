// Records per second through the steps of the size filter and the pairing that read no file,
// at ten thousand and at a million records: they must stay near linear.
#include <cstdio>
#include <random>

#include <benchmark/benchmark.h>

#include "base/report_output.h"
#include "base/scan_state.h"
#include "dedupe/pair_duplicates.h"
#include "dedupe/size_twins.h"

namespace {

// About half the records share their size with one or a few others, sizes spanning 40 bits
// as real files do; a third of the records have one of a few hashes, so that groups form.
void FillFileList(size_t count) {
    std::mt19937_64 random(count);
    DirectoryQueue.assign(1, {"/bench"});
    FileList.clear();
    DuplicateList.clear();
    for (size_t i = 0; i < count; ++i) {
        FileRecord record;
        SetName(record, "file" + std::to_string(i));
        record.size = random() % 2 == 0 ? random() % (count / 4 + 1) : random() % (uint64_t{1} << 40);
        record.prefixHash = random() % 3 == 0 ? random() % 16 : random();
        record.inode = i;
        FileList.push_back(std::move(record));
    }
}

void BM_SizeFilterAndPairing(benchmark::State& state) {
    const size_t count = static_cast<size_t>(state.range(0));
    std::FILE* discard = std::fopen("/dev/null", "w");
    SetReportStream(discard);
    for (auto _ : state) {
        state.PauseTiming();
        FillFileList(count);
        state.ResumeTiming();
        MarkSizeTwins();
        EraseRecordsWithoutSizeTwins();
        const CandidateGroupList groups = CandidateGroups();
        std::vector<uint32_t> keptOf(groups.members.size(), NOT_A_DUPLICATE);
        for (size_t g = 0; g < groups.ends.size(); ++g) {
            const GroupMembers group = MembersOf(groups, g);
            const size_t begin = group.first - groups.members.data();
            for (size_t i = 1; i < group.count; ++i) keptOf[begin + i] = group.first[0];
        }
        benchmark::DoNotOptimize(MoveDuplicatesOut(DuplicatesOf(groups, keptOf)));
    }
    SetReportStream(nullptr);
    std::fclose(discard);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
}
BENCHMARK(BM_SizeFilterAndPairing)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
