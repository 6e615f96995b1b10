// The CPU time a process and its threads have used, read from /proc, for the benchmarks that
// run the agent as a program of its own.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace brevant::bench {

// The CPU time of one task (a /proc/<pid>/task/<tid> folder), in seconds: the scheduler's exact
// run time where the kernel keeps it (schedstat), else utime + stime, which the kernel samples at
// its tick and so counts a thread that runs for a few microseconds 250 times a second only
// roughly.
inline double task_cpu_seconds(const std::filesystem::path& task) {
  std::ifstream schedstat(task / "schedstat");
  unsigned long long nanoseconds = 0;
  if (schedstat >> nanoseconds) return static_cast<double>(nanoseconds) / 1e9;
  std::ifstream in(task / "stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The CPU time of each live thread, in seconds, by thread name.
inline std::vector<std::pair<std::string, double>> thread_cpu(pid_t pid) {
  std::vector<std::pair<std::string, double>> threads;
  std::string folder = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    threads.emplace_back(name, task_cpu_seconds(entry.path()));
  }
  return threads;
}

// The CPU time of the whole process: its live threads together (an idle agent starts none).
inline double cpu_seconds(pid_t pid) {
  double sum = 0;
  for (const auto& [name, seconds] : thread_cpu(pid)) sum += seconds;
  return sum;
}

}  // namespace brevant::bench
