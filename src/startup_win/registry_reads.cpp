/*
 * Wraps the platform's registry calls for the startup listings and decodes the raw bytes they
 * return. A failed read and data that breaks a size or type rule look the same to callers: an
 * empty list or no value. registry_dword builds on registry_value, so the size cap holds for
 * numbers too.
 */
#include "base/unicode.h"
#include "startup_win/listing.h"

namespace brevant::startup {
namespace {

// The buffer sub-key names are read with, closing NUL included.
constexpr std::size_t kSubkeyNameUnits = 260;

}  // namespace

std::vector<std::string> registry_subkey_names(platform::RegistryHive hive, const std::string& key,
                                               std::size_t limit) {
  std::vector<std::string> names;
  auto listed = platform::registry().subkey_names(hive, key, limit);
  if (!listed) return names;
  for (const auto& name : *listed) {
    // The buffer also holds the closing NUL.
    if (name && name->size() < kSubkeyNameUnits) names.push_back(utf16_to_utf8(*name));
  }
  return names;
}

std::optional<platform::RegistryValue> registry_value(platform::RegistryHive hive,
                                                      const std::string& key,
                                                      const std::string& name) {
  auto value = platform::registry().value(hive, key, name);
  if (!value || value->data.size() > kValueDataBytes) return std::nullopt;
  return value;
}

std::optional<uint32_t> registry_dword(platform::RegistryHive hive, const std::string& key,
                                       const std::string& name) {
  auto value = registry_value(hive, key, name);
  // Data longer than 4 bytes is accepted, and only its first 4 bytes count.
  if (!value || value->type != kRegDword || value->data.size() < 4) return std::nullopt;
  uint32_t number = 0;
  // The number is stored low byte first, so the loop starts at the highest byte: 02 01 00 00 gives
  // 0x0102, which is 258.
  for (int i = 3; i >= 0; --i) number = (number << 8) | static_cast<unsigned char>(value->data[i]);
  return number;
}

std::string wide_text_until_nul(std::string_view data) {
  std::u16string units;
  units.reserve(data.size() / 2);
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
    char16_t unit = static_cast<char16_t>(static_cast<unsigned char>(data[i]) |
                                          (static_cast<unsigned char>(data[i + 1]) << 8));
    // Text after the first NUL is ignored; data without a NUL is read to its end.
    if (unit == 0) break;
    units.push_back(unit);
  }
  return utf16_to_utf8(units);
}

}  // namespace brevant::startup
