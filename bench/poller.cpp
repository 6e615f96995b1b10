// One pass of the process-start poller over this machine's real /proc, with no new process:
// the cost the agent pays every 4 ms.
#include <benchmark/benchmark.h>

#include "win/win.h"

namespace {

void BM_PollerPass(benchmark::State& state) {
  brevant::ProcessStartPoller poller;
  auto [jobs, starts] = brevant::make_channel<brevant::ProcessStart>();
  for (auto _ : state) {
    benchmark::DoNotOptimize(poller.pass(jobs));
    while (starts.try_recv()) {
    }
  }
  state.counters["processes"] = static_cast<double>(brevant::snapshot_pids().size());
}
BENCHMARK(BM_PollerPass)->Unit(benchmark::kMicrosecond);

// The enumeration alone, for comparison.
void BM_SnapshotPids(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(brevant::snapshot_pids());
}
BENCHMARK(BM_SnapshotPids)->Unit(benchmark::kMicrosecond);

}  // namespace
