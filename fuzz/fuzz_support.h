// Helpers shared by the fuzz targets: a scratch state folder of the fuzzing process, and the
// one way a target reports a broken promise (a trap, which libFuzzer records as a crash).
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace brevant::fuzzing {

inline std::string_view input_text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A fresh, owner-only folder for this process, in memory where the machine offers it, removed
// when the process ends.
inline const std::string& scratch_folder() {
  static const std::string folder = [] {
    std::filesystem::path base = std::filesystem::is_directory("/dev/shm")
                                     ? "/dev/shm"
                                     : std::filesystem::temp_directory_path();
    std::string pattern = (base / "brevant-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    static const std::string made = pattern;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(made, ignored);
    });
    return pattern;
  }();
  return folder;
}

// Empties the scratch folder and writes one file into it.
inline void put_state_file(std::string_view name, std::string_view bytes) {
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(scratch_folder(), ignored)) {
    std::filesystem::remove_all(entry.path(), ignored);
  }
  std::ofstream out(std::filesystem::path(scratch_folder()) / name, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_scratch_file(std::string_view name) {
  std::ifstream in(std::filesystem::path(scratch_folder()) / name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void require(bool promise) {
  if (!promise) __builtin_trap();
}

}  // namespace brevant::fuzzing
