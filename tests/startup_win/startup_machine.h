// A fake Windows machine for the startup-entry tests and benchmark: the places named by
// SystemDrive point into a temporary folder, and the registry is the fake's.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "fakes/fake_platform.h"
#include "support/temp_folder.h"

namespace brevant::testing {

inline constexpr std::string_view kMachineRun = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view kMachineRunOnce =
    "Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
inline constexpr std::string_view kWowRun =
    "Software\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view kServices = "SYSTEM\\CurrentControlSet\\Services";

class StartupMachine {
 public:
  explicit StartupMachine(fakes::FakePlatform& fake) : fake_(fake) {
    fake.system.separator = '/';
    fake.environment.set("SystemDrive", root_.path());
  }

  const TempFolder& root() const { return root_; }
  // The common Startup folder and a user's one, as paths relative to the drive root.
  static std::string common_startup() {
    return "ProgramData/Microsoft/Windows/Start Menu/Programs/StartUp";
  }
  static std::string user_startup(std::string_view user) {
    return "Users/" + std::string(user) +
           "/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Startup";
  }
  // A task file below the Tasks folder ("Microsoft/Windows/Foo/Bar").
  static std::string task_file(std::string_view relative) {
    return "Windows/System32/Tasks/" + std::string(relative);
  }

  // Writes a file below the drive root and returns its path.
  std::string write(std::string_view relative, std::string_view bytes) const {
    return root_.write(relative, bytes);
  }
  // Sets a file's modification time, in seconds since 1970 with their fraction.
  static void set_modified(const std::string& path, double seconds) {
    using namespace std::chrono;
    auto since_1970 = duration_cast<system_clock::duration>(duration<double>(seconds));
    std::error_code ignored;
    std::filesystem::last_write_time(std::filesystem::path(std::u8string(path.begin(), path.end())),
                                     file_clock::from_sys(system_clock::time_point(since_1970)),
                                     ignored);
  }

  void run_value(std::string_view key, std::string_view name, std::string_view command,
                 uint32_t type = fakes::kRegSz) {
    fake_.registry.add_text(platform::RegistryHive::local_machine, key, name, command, type);
  }
  void user_run_value(std::string_view hive, std::string_view last, std::string_view name,
                      std::string_view command) {
    std::string key =
        std::string(hive) + "\\Software\\Microsoft\\Windows\\CurrentVersion\\" + std::string(last);
    fake_.registry.add_text(platform::RegistryHive::users, key, name, command);
  }
  void service(std::string_view name, uint32_t type, uint32_t start, std::string_view image) {
    std::string key = std::string(kServices) + "\\" + std::string(name);
    fake_.registry.add_dword(platform::RegistryHive::local_machine, key, "Type", type);
    fake_.registry.add_dword(platform::RegistryHive::local_machine, key, "Start", start);
    fake_.registry.add_text(platform::RegistryHive::local_machine, key, "ImagePath", image,
                            fakes::kRegExpandSz);
  }

 private:
  fakes::FakePlatform& fake_;
  TempFolder root_;
};

}  // namespace brevant::testing
