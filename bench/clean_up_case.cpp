// The clean-up of one case of 16 program files (the most a case holds), four of them set-user-id
// so that their digest is taken too, with no startup place to disable: the quarantine of each
// file, its record written before it moves, on one file system. The watch cycle waits for it, so
// it must stay short.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "clean_win/clean_win.h"
#include "fakes/fake_platform.h"
#include "support/temp_folder.h"

namespace {

constexpr int kFiles = 16;
constexpr int kSetIdFiles = 4;
constexpr std::size_t kFileBytes = 64 * 1024;

// A fresh case id for each round, so each clean-up starts from an empty record.
std::string case_id(int round) {
  char text[33];
  std::snprintf(text, sizeof text, "%032x", round);
  return text;
}

std::vector<std::string> write_program_files(brevant::testing::TempFolder& root) {
  std::vector<std::string> paths;
  const std::string bytes(kFileBytes, 'x');
  for (int i = 0; i < kFiles; ++i) {
    std::string path = root.write("pd/Vendor/tool" + std::to_string(i) + ".exe", bytes);
    ::chmod(path.c_str(), i < kSetIdFiles ? 04755 : 0755);
    paths.push_back(std::move(path));
  }
  return paths;
}

void BM_CleanUpCaseOf16Files(benchmark::State& bench) {
  brevant::fakes::FakePlatform fake;
  brevant::testing::TempFolder root;
  fake.environment.set("SystemDrive", root.file("sys"));
  fake.environment.set("ProgramData", root.file("pd"));
  fake.programs.script("powershell.exe", {});
  std::string state = root.file("state");
  std::filesystem::create_directories(state);
  ::chmod(state.c_str(), 0700);
  brevant::CleanupContext context = brevant::new_cleanup_context(state);
  int round = 0;
  std::size_t moved = 0;
  for (auto _ : bench) {
    bench.PauseTiming();
    std::vector<std::string> paths = write_program_files(root);
    std::string id = case_id(++round);
    bench.ResumeTiming();
    auto outcomes = brevant::clean_up_case(context, id, paths, {}, 100);
    bench.PauseTiming();
    benchmark::DoNotOptimize(outcomes);
    for (const std::string& path : paths) moved += !std::filesystem::exists(path);
    std::filesystem::remove_all(brevant::quarantine_folder(state, id));
    std::filesystem::remove(brevant::cleanup_record_path(state, id));
    bench.ResumeTiming();
  }
  bench.counters["quarantined per case"] =
      round == 0 ? 0.0 : static_cast<double>(moved) / static_cast<double>(round);
}
BENCHMARK(BM_CleanUpCaseOf16Files)->Unit(benchmark::kMillisecond);

}  // namespace
