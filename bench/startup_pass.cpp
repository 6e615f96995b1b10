// One startup pass with nothing new over a fake machine of ordinary size: the pass holds the
// watch-state lock that the responders wait for, so it must stay short.
#include <benchmark/benchmark.h>

#include "fakes/fake_platform.h"
#include "startup_win/startup_machine.h"
#include "startup_win/startup_test_state.h"
#include "startup_win/startup_win.h"

namespace {

using brevant::testing::StartupMachine;

// Writes 1,830 items in all: 100 startup files, 1,000 tasks, 30 machine run values, 200 user run
// values and 500 services. Both benchmarks build the same machine, so their times can be compared.
void build_machine(StartupMachine& machine) {
  for (int i = 0; i < 100; ++i) {
    machine.write(StartupMachine::common_startup() + "/item" + std::to_string(i) + ".lnk",
                  "C:\\Program Files\\App\\app.exe");
  }
  // Spreads the tasks over 10 vendor folders of 10 product folders with 10 tasks each: i = 437
  // gives Vendor4/Product3/Task437.
  for (int i = 0; i < 1000; ++i) {
    machine.write(
        StartupMachine::task_file("Vendor" + std::to_string(i / 100) + "/Product" +
                                  std::to_string(i / 10 % 10) + "/Task" + std::to_string(i)),
        "<Task><Actions><Exec><Command>C:\\x.exe</Command></Exec></Actions></Task>");
  }
  for (std::string_view key : {brevant::testing::kMachineRun, brevant::testing::kMachineRunOnce,
                               brevant::testing::kWowRun}) {
    for (int i = 0; i < 10; ++i) {
      machine.run_value(key, "Value" + std::to_string(i), "C:\\Program Files\\App\\app.exe /min");
    }
  }
  // The hives end in 1000 to 1019 and repeat the same ten names and command, so only the hive
  // tells their values apart.
  for (int hive = 0; hive < 20; ++hive) {
    for (int i = 0; i < 10; ++i) {
      machine.user_run_value("S-1-5-21-1-2-3-" + std::to_string(1000 + hive), "Run",
                             "Value" + std::to_string(i), "C:\\Users\\u\\app.exe");
    }
  }
  // The group number gives each service a command line of its own.
  for (int i = 0; i < 500; ++i) {
    machine.service("Service" + std::to_string(i), 0x10, 2,
                    "C:\\Windows\\System32\\svchost.exe -k group" + std::to_string(i));
  }
}

void BM_StartupPassNothingNew(benchmark::State& bench) {
  brevant::fakes::FakePlatform fake;
  StartupMachine machine(fake);
  build_machine(machine);
  brevant::testing::TempFolder state_folder;
  brevant::WatchState state = brevant::testing::startup_test_state(state_folder.path(), true);
  double now = 1000;
  // This untimed pass must come first: the baseline is read right after it, and the timed passes
  // then meet a machine that has not changed since.
  brevant::startup_pass(state, now);
  std::size_t baseline = state.startup_baseline->fingerprints.size();
  for (auto _ : bench) {
    now += 5;
    auto cases = brevant::startup_pass(state, now);
    benchmark::DoNotOptimize(cases);
  }
  // Shows how many fingerprints the first pass left, so a time measured over a half-empty machine
  // stands out.
  bench.counters["entries"] = static_cast<double>(baseline);
}
BENCHMARK(BM_StartupPassNothingNew)->Unit(benchmark::kMillisecond);

// The listing alone: most of a pass is taking stock of the machine.
void BM_ListStartupEntries(benchmark::State& bench) {
  brevant::fakes::FakePlatform fake;
  StartupMachine machine(fake);
  build_machine(machine);
  for (auto _ : bench) {
    // Takes no arguments, so the fake platform and machine above must stay alive through the loop.
    auto entries = brevant::list_startup_entries();
    benchmark::DoNotOptimize(entries);
  }
}
BENCHMARK(BM_ListStartupEntries)->Unit(benchmark::kMillisecond);

}  // namespace
