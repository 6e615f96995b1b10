// The lineage of starts at its bound: the memory it takes full, a walk down one program's tree
// (what a pause pays for each member), and taking in new starts once it is full (the oldest of
// what has ended go to make room).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <optional>

#include "win/win.h"

namespace {

using brevant::ProcessLineage;

constexpr uint32_t kFirstPid = 1000;

// Fills the lineage to its bound: each start made by one of the 64 before it, as busy machines
// make them; the older half has ended.
void fill(ProcessLineage& lineage) {
  std::vector<brevant::platform::ProcessFork> forks;
  for (uint32_t i = 0; i < ProcessLineage::kMaxStarts; ++i) {
    uint32_t parent = i < 64 ? 1 : kFirstPid + i - 1 - (i * 7919u) % 64;
    forks.push_back({kFirstPid + i, parent, i + 1});
  }
  lineage.note_forks(forks);
  std::vector<uint32_t> ended;
  for (uint32_t i = 0; i < ProcessLineage::kMaxStarts / 2; ++i) ended.push_back(kFirstPid + i);
  lineage.note_listing(lineage.listing_mark(), ended, {});
}

std::optional<uint64_t> any_start(uint32_t pid) {
  if (pid < kFirstPid + ProcessLineage::kMaxStarts / 2) return std::nullopt;
  return 1;
}

void BM_LineageMemoryAtTheBound(benchmark::State& state) {
  for (auto _ : state) {
    std::size_t before = mallinfo2().uordblks;
    auto lineage = std::make_unique<ProcessLineage>();
    fill(*lineage);
    std::size_t after = mallinfo2().uordblks;
    state.counters["bytes"] = static_cast<double>(after - before);
    state.counters["bytes_per_start"] =
        static_cast<double>(after - before) / static_cast<double>(lineage->size());
    state.counters["starts"] = static_cast<double>(lineage->size());
  }
}
BENCHMARK(BM_LineageMemoryAtTheBound)->Unit(benchmark::kMillisecond)->Iterations(3);

// One walk from a start in the middle, at most 64 taken, as the pause path makes it.
void BM_LineageWalkAtTheBound(benchmark::State& state) {
  ProcessLineage lineage;
  fill(lineage);
  uint32_t program = kFirstPid + ProcessLineage::kMaxStarts / 2 - 10;
  for (auto _ : state) {
    benchmark::DoNotOptimize(lineage.started_under(program, 0, any_start, 64));
  }
}
BENCHMARK(BM_LineageWalkAtTheBound)->Unit(benchmark::kMicrosecond);

// New starts taken in once it is full, 64 at a time, each ended at the next listing.
void BM_LineageNewStartsAtTheBound(benchmark::State& state) {
  ProcessLineage lineage;
  fill(lineage);
  uint32_t next = kFirstPid + ProcessLineage::kMaxStarts;
  uint64_t time = ProcessLineage::kMaxStarts + 1;
  for (auto _ : state) {
    std::vector<brevant::platform::ProcessFork> forks;
    std::vector<uint32_t> pids;
    for (int i = 0; i < 64; ++i) {
      forks.push_back({next, next - 64, time++});
      pids.push_back(next++);
    }
    lineage.note_forks(forks);
    lineage.note_listing(lineage.listing_mark(), pids, {});
  }
  state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_LineageNewStartsAtTheBound)->Unit(benchmark::kMicrosecond);

}  // namespace
