// The pieces of the startup-entry listing: the places taken from the environment, the registry
// reads with their limits, and one lister per source.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "startup_win/startup_win.h"

namespace brevant::startup {

// The places startup entries live in; each absent when it is not an absolute path here.
struct StartupPlaces {
  std::optional<std::string> drive_root;      // SystemDrive and a separator, else "C:" and one
  std::optional<std::string> program_data;    // ProgramData, else the drive root's ProgramData
  std::optional<std::string> windows_folder;  // SystemRoot, else the drive root's Windows
};

StartupPlaces startup_places();

// `base` joined with each part in turn by the platform's separator.
std::string join_parts(std::string_view base, std::initializer_list<std::string_view> parts);

inline constexpr uint32_t kRegSz = 1;
inline constexpr uint32_t kRegExpandSz = 2;
inline constexpr uint32_t kRegDword = 4;
// The buffer values are read with: data longer than this does not fit.
inline constexpr std::size_t kValueDataBytes = 16384;

// The decoded names of a key's sub-keys for its first `limit` indexes; a failed index, or a name
// too long for a buffer of 260 units, is skipped. Empty when the key cannot be opened.
std::vector<std::string> registry_subkey_names(platform::RegistryHive hive, const std::string& key,
                                               std::size_t limit);

// A value's type and data; nothing when it cannot be read or holds more than 16,384 bytes.
std::optional<platform::RegistryValue> registry_value(platform::RegistryHive hive,
                                                      const std::string& key,
                                                      const std::string& name);

// A REG_DWORD value of at least 4 bytes, read little-endian.
std::optional<uint32_t> registry_dword(platform::RegistryHive hive, const std::string& key,
                                       const std::string& name);

// Little-endian UTF-16 bytes up to the first NUL unit as text; an odd last byte is ignored.
std::string wide_text_until_nul(std::string_view data);

// The sources, each appending its entries in order.
void list_folder_items(const StartupPlaces& places, std::vector<StartupEntry>& out);
void list_run_values(std::vector<StartupEntry>& out);
void list_task_files(const StartupPlaces& places, std::vector<StartupEntry>& out);
void list_services(std::vector<StartupEntry>& out);

// A task file found under the Tasks folder: its path and its path relative to that folder,
// joined by "\".
struct FoundTask {
  std::string path;
  std::string relative;
};

// Adds the files of a folder and of its sub-folders up to depth 8, at most 3000, links neither
// entered nor added.
void walk_folder_files(const std::string& folder, const std::string& relative, int depth,
                       std::vector<FoundTask>& found);

}  // namespace brevant::startup
