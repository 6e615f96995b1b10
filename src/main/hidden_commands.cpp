// The two commands the usage text does not list: `processes` prints the processes of a
// /proc-style folder, `score` judges one program description read from standard input.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "linux/linux.h"
#include "main/main.h"

namespace brevant {
namespace {

// The process id an entry name stands for: ASCII digits only, within 32 bits.
std::optional<uint32_t> process_number(std::string_view name) {
  if (name.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

Result<std::string> read_standard_input() {
  std::string text;
  char buffer[65536];
  for (;;) {
    std::size_t n = std::fread(buffer, 1, sizeof buffer, stdin);
    text.append(buffer, n);
    if (n < sizeof buffer) break;
  }
  if (std::ferror(stdin)) return fail(std::string("standard input: ") + std::strerror(errno));
  return text;
}

}  // namespace

Result<int> command_processes(Args args) {
  std::string folder = args.empty() ? "/proc" : args[0];
  auto entries = platform::files().list_directory(folder);
  if (!entries) return 0;
  std::set<uint32_t> pids;
  for (const platform::DirEntry& entry : *entries) {
    if (auto pid = process_number(entry.name)) pids.insert(*pid);
  }
  for (uint32_t pid : pids) {
    auto process = read_proc_stat(folder, pid);
    if (!process) continue;
    print_line(dump_json(Json::array(
        {process->pid, process->parent, process->name, process->path, process->start})));
  }
  return 0;
}

Result<int> command_score(Args) {
  auto input = read_standard_input();
  if (!input) return fail(input.error());
  auto line = score_input_text(*input);
  if (!line) return fail(line.error());
  print_line(*line);
  return 0;
}

}  // namespace brevant
