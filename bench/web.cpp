// The web pass over generated access logs: lines per second on one core through the whole pass
// (4 MiB windows read from a file, lines split, requests counted, clients judged), the line
// reader alone, cases whose cost must grow only linearly with the input, and one client's 404s
// as a hostile scanner sends them (paths chosen to collide in a fixed hash, or a million distinct
// paths: run BM_OneClientMillionNotFound alone, its peak memory is the process's).
//
// With BREVANT_BENCH_LOG set to a log file, BM_WebPassOnFile reads that file whole through the
// pass once per iteration (bench/web-vs-fail2ban uses it).
#include "web/web.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "support/colliding_paths.h"
#include "support/temp_folder.h"
#include "support/web_log.h"
#include "web/log_line.h"

namespace {

using brevant::WebWatchState;

constexpr double kNow = 1765620000;

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::size_t count_lines(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Reads the whole file through the pass, window after window, from its start.
void read_through(WebWatchState& web, const std::string& path, uint64_t size, double& now) {
  web.offsets[path] = 0;
  while (web.offsets[path] < size) {
    brevant::web_pass(web, now);
    now += 5;
  }
}

void run_over_file(benchmark::State& state, const std::string& path, std::size_t lines,
                   uint64_t size) {
  WebWatchState web;
  web.log_files = {path};
  double now = kNow;
  for (auto _ : state) read_through(web, path, size, now);
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(lines) * state.iterations(),
                                                 benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(size) * state.iterations());
}

// One 4 MiB window of a busy log per pass.
void BM_WebPassWindow(benchmark::State& state) {
  static brevant::testing::TempFolder folder;
  static std::string text = [] {
    std::string log = brevant::testing::generated_access_log(30000);
    log.resize(log.rfind('\n', 4 * 1024 * 1024 - 1) + 1);
    return log;
  }();
  static std::string path = [] {
    std::string p = folder.file("window.log");
    write_file(p, text);
    return p;
  }();
  run_over_file(state, path, count_lines(text), text.size());
}
BENCHMARK(BM_WebPassWindow)->Unit(benchmark::kMillisecond);

void BM_WebPassOnFile(benchmark::State& state) {
  const char* path = std::getenv("BREVANT_BENCH_LOG");
  if (path == nullptr) {
    state.SkipWithError("BREVANT_BENCH_LOG is not set");
    return;
  }
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  run_over_file(state, path, count_lines(text), text.size());
}
BENCHMARK(BM_WebPassOnFile)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ParseLogLine(benchmark::State& state) {
  std::string log = brevant::testing::generated_access_log(4096);
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < log.size();) {
    std::size_t end = log.find('\n', start);
    lines.push_back(log.substr(start, end - start));
    start = end + 1;
  }
  WebWatchState web;
  brevant::LineScratch scratch;
  const std::string path = "access.log";
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(brevant::read_log_line(web, path, lines[i], scratch));
    i = (i + 1) & 4095;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseLogLine);

// One line of attacker-shaped bytes of the given size through the reader and the windows.
void BM_AttackerLine(benchmark::State& state) {
  const std::string piece = "\"[]%25%2525'or'1'='1\"union%20select/../..%2e1234567890123{{7*7}}";
  std::string body;
  while (body.size() < static_cast<std::size_t>(state.range(0))) body += piece;
  std::string line =
      "1.2.3.4 - - [13/Dec/2025:10:00:00 +0000] \"GET /" + body + " HTTP/1.1\" 200 1";
  WebWatchState web;
  brevant::LineScratch scratch;
  const std::string path = "access.log";
  for (auto _ : state) {
    auto request = brevant::read_log_line(web, path, line, scratch);
    if (request) {
      brevant::note_request(
          web,
          brevant::WebRequest{std::string(request->client), std::string(request->method),
                              std::string(request->target), request->status},
          kNow);
    }
    benchmark::DoNotOptimize(request);
  }
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(state.range(0) * state.iterations());
}
BENCHMARK(BM_AttackerLine)
    ->RangeMultiplier(4)
    ->Range(64 << 10, 4 << 20)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// A log of malformed lines (brackets and quotes where they do not belong) through the pass.
void BM_MalformedLines(benchmark::State& state) {
  static brevant::testing::TempFolder folder;
  std::size_t lines = static_cast<std::size_t>(state.range(0));
  std::string text;
  std::mt19937 random(9);
  const char* shapes[] = {"1.2.3.4 - - [x \"GET / HTTP/1.1\" 200 1",
                          "1.2.3.4 - - [x] \"GET /\"\"\" 2x0",
                          "{\"log\":\"broken",
                          "1 stdout F [[[[[[[[[[[[",
                          "\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"",
                          "1.2.3.4 - - [%25%25%25%25] \"get /x HTTP/1.1\" 200 1"};
  for (std::size_t i = 0; i < lines; ++i) text += std::string(shapes[random() % 6]) + "\n";
  std::string path = folder.file("malformed-" + std::to_string(lines) + ".log");
  write_file(path, text);
  run_over_file(state, path, lines, text.size());
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_MalformedLines)
    ->RangeMultiplier(2)
    ->Range(25000, 200000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// Every line asks for a target not seen before: the pass remembers nothing that helps, and a
// line must cost no more than with a fresh start. (No digits and no 404s, so that the clients'
// windows do not grow with the log: that cost is the windows', not the reading's.)
void BM_DistinctTargets(benchmark::State& state) {
  static brevant::testing::TempFolder folder;
  std::size_t lines = static_cast<std::size_t>(state.range(0));
  auto letters = [](std::size_t n) {
    std::string word;
    do {
      word.push_back(static_cast<char>('a' + n % 26));
      n /= 26;
    } while (n != 0);
    return word;
  };
  std::string text;
  for (std::size_t i = 0; i < lines; ++i) {
    text += "198.51.100." + std::to_string(i % 200) +
            " - - [13/Dec/2025:10:00:00 +0000] \"GET /shop/" + letters(i * 7919) +
            "/item?q=" + letters(i) + " HTTP/1.1\" 200 1\n";
  }
  std::string path = folder.file("distinct-" + std::to_string(lines) + ".log");
  write_file(path, text);
  run_over_file(state, path, lines, text.size());
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_DistinctTargets)
    ->RangeMultiplier(4)
    ->Range(25000, 400000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// Every line from a new address while 4,000 clients are held: each line evicts one.
void BM_NewClientEveryLine(benchmark::State& state) {
  static brevant::testing::TempFolder folder;
  std::size_t lines = static_cast<std::size_t>(state.range(0));
  std::string text;
  for (std::size_t i = 0; i < lines; ++i) {
    text += "10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." +
            std::to_string(i & 255) +
            " - - [13/Dec/2025:10:00:00 +0000] \"GET / HTTP/1.1\" 200 1\n";
  }
  std::string path = folder.file("new-clients-" + std::to_string(lines) + ".log");
  write_file(path, text);
  WebWatchState held;
  held.log_files = {path};
  for (int i = 0; i < 4000; ++i) {
    brevant::note_request(held, {"held-" + std::to_string(i), "GET", "/", 200}, kNow);
  }
  double now = kNow + 1;
  for (auto _ : state) {
    state.PauseTiming();
    WebWatchState web = held;
    state.ResumeTiming();
    read_through(web, path, text.size(), now);
  }
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(lines) * state.iterations(),
                                                 benchmark::Counter::kIsRate);
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_NewClientEveryLine)
    ->RangeMultiplier(2)
    ->Range(10000, 160000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// One client's 404s, one line per path, through the pass: paths made to share one value of a
// fixed unkeyed hash against random paths of the same shape. The two rates should be close.
std::string not_found_log(const std::vector<brevant::testing::ChosenPath>& paths) {
  std::string text;
  for (const auto& chosen : paths) {
    text += "203.0.113.66 - - [13/Dec/2025:10:00:00 +0000] \"GET " + chosen.target +
            " HTTP/1.1\" 404 1\n";
  }
  return text;
}

void run_over_not_found(benchmark::State& state, const std::string& name,
                        const std::vector<brevant::testing::ChosenPath>& paths) {
  static brevant::testing::TempFolder folder;
  std::string text = not_found_log(paths);
  std::string path = folder.file(name);
  write_file(path, text);
  run_over_file(state, path, paths.size(), text.size());
}

constexpr std::size_t kChosenPaths = 40000;

void BM_CollidingNotFoundPaths(benchmark::State& state) {
  run_over_not_found(state, "colliding.log", brevant::testing::colliding_paths(kChosenPaths));
}
BENCHMARK(BM_CollidingNotFoundPaths)->Unit(benchmark::kMillisecond);

void BM_RandomNotFoundPaths(benchmark::State& state) {
  run_over_not_found(state, "random.log", brevant::testing::random_paths(kChosenPaths));
}
BENCHMARK(BM_RandomNotFoundPaths)->Unit(benchmark::kMillisecond);

double peak_resident_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

// One client sends a million distinct paths answered 404 within 20 seconds: the log is written
// in pieces (never held whole) and read through the pass, one second per 4 MiB window. Reports
// the peak resident size of the process and the paths the client's window holds at the end.
void BM_OneClientMillionNotFound(benchmark::State& state) {
  constexpr std::size_t kPaths = 1000000;
  static brevant::testing::TempFolder folder;
  std::string path = folder.file("million.log");
  uint64_t size = 0;
  {
    std::ofstream out(path, std::ios::binary);
    std::string piece;
    for (std::size_t i = 0; i < kPaths; ++i) {
      piece += "203.0.113.77 - - [13/Dec/2025:10:00:00 +0000] \"GET /scan/" +
               std::to_string(1000000007ull * (i + 1)) + "/x HTTP/1.1\" 404 1\n";
      if (piece.size() > 65536 || i + 1 == kPaths) {
        out << piece;
        size += piece.size();
        piece.clear();
      }
    }
  }
  double before = peak_resident_mb();
  std::size_t held = 0;
  for (auto _ : state) {
    WebWatchState web;
    web.log_files = {path};
    web.offsets[path] = 0;
    double now = kNow;
    while (web.offsets[path] < size) {
      brevant::web_pass(web, now);
      now += 1;
    }
    held = web.clients.begin()->second.not_found_paths.size();
  }
  state.counters["held"] = static_cast<double>(held);
  state.counters["peak_MB"] = peak_resident_mb();
  state.counters["start_MB"] = before;
}
BENCHMARK(BM_OneClientMillionNotFound)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
