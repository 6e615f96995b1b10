// Fake clock, random source, environment and system.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "platform/platform.h"

namespace brevant::fakes {

// A clock that moves only when told to; sleeping advances it instead of waiting.
class FakeClock final : public platform::Clock {
 public:
  int64_t filetime_now() override { return filetime_.load(); }
  std::chrono::steady_clock::time_point monotonic_now() override;
  void sleep_for(std::chrono::nanoseconds duration) override { advance(duration); }
  // Lets a little time pass, so a loop that yields until a deadline comes to an end.
  void yield() override { advance(kYieldStep); }
  static constexpr std::chrono::microseconds kYieldStep{100};

  void set_filetime(int64_t filetime) { filetime_ = filetime; }
  // Sets the wall time from seconds since 1970 (whole 100-nanosecond units).
  void set_unix(double seconds);
  // Moves both the wall time and the monotonic time forward.
  void advance(std::chrono::nanoseconds duration);

 private:
  std::atomic<int64_t> filetime_{116444736000000000 + 17000000000000000};  // late 2023
  std::atomic<int64_t> monotonic_ns_{1000000000};
};

// Deterministic bytes (0, 1, 2, ...), or a source that fails.
class FakeRandom final : public platform::Random {
 public:
  Status fill(unsigned char* buffer, std::size_t size) override;
  std::atomic<bool> failing{false};

 private:
  std::atomic<unsigned> next_{0};
};

class FakeEnvironment final : public platform::Environment {
 public:
  std::optional<std::string> get(std::string_view name) override;
  void set(std::string name, std::string value);
  void unset(const std::string& name);

 private:
  std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> values_;
};

// Says "windows", so tests see the Windows rules; the default folder follows suit only where a
// test asks for it, and the separator is the one of the files the tests make (the system's own).
class FakeSystem final : public platform::System {
 public:
  std::string_view system_word() override { return word; }
  char path_separator() override { return separator; }
  std::string_view default_program_data() override { return program_data; }
  uint32_t own_pid() override { return pid; }
  std::optional<std::string> own_path() override { return path; }
  bool is_administrator() override { return administrator; }
  void install_stop_handler(void (*handler)()) override { stop_handler = handler; }
  void set_thread_name(std::string_view) override {}
  bool prepare_standard_streams() override { return false; }

  std::string word = "windows";
  char separator = static_cast<char>(std::filesystem::path::preferred_separator);
  std::string program_data = "C:\\ProgramData";
  uint32_t pid = 4242;
  std::optional<std::string> path = "C:\\Program Files\\Brevant\\brevant.exe";
  bool administrator = true;
  void (*stop_handler)() = nullptr;
};

}  // namespace brevant::fakes
