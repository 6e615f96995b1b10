// Fake registry: keys per hive (names compared ignoring case, as Windows does), sub-keys and
// values listed in the order they were added, and keys or single indexes that fail.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace brevant::fakes {

inline constexpr uint32_t kRegSz = 1;
inline constexpr uint32_t kRegExpandSz = 2;
inline constexpr uint32_t kRegBinary = 3;
inline constexpr uint32_t kRegDword = 4;

// UTF-8 text as UTF-16 units, and UTF-16 units as their little-endian bytes.
std::u16string utf16(std::string_view text);
std::string utf16_bytes(std::u16string_view units);

class FakeRegistry final : public platform::Registry {
 public:
  // Makes the key and its missing parents (a path of names joined by "\").
  void add_key(platform::RegistryHive hive, std::string_view key);
  // Adds a value to the key (made when missing).
  void add_value(platform::RegistryHive hive, std::string_view key, platform::RegistryValue value);
  // A text value as Windows stores it: UTF-16 units with a closing NUL unit.
  void add_text(platform::RegistryHive hive, std::string_view key, std::string_view name,
                std::string_view text, uint32_t type = kRegSz);
  void add_dword(platform::RegistryHive hive, std::string_view key, std::string_view name,
                 uint32_t number);
  // The key exists but cannot be opened.
  void fail_open(platform::RegistryHive hive, std::string_view key);
  // Asking for one index of the key's sub-keys or values fails.
  void fail_subkey_index(platform::RegistryHive hive, std::string_view key, std::size_t index);
  void fail_value_index(platform::RegistryHive hive, std::string_view key, std::size_t index);

  // Removes every key.
  void clear();
  // How many times the registry was asked (listings and value reads).
  std::size_t calls();

  std::optional<std::vector<std::optional<std::u16string>>> subkey_names(
      platform::RegistryHive hive, const std::string& key, std::size_t limit) override;
  std::optional<std::vector<std::optional<platform::RegistryValue>>> values(
      platform::RegistryHive hive, const std::string& key, std::size_t limit) override;
  std::optional<platform::RegistryValue> value(platform::RegistryHive hive, const std::string& key,
                                               const std::string& name) override;

 private:
  struct Key {
    std::vector<std::u16string> subkeys;
    std::set<std::string> subkey_set;  // lower-cased
    std::vector<platform::RegistryValue> values;
    std::set<std::size_t> failed_subkeys, failed_values;
    bool fails_open = false;
  };
  using Id = std::pair<platform::RegistryHive, std::string>;  // hive, lower-cased path

  Key& make(platform::RegistryHive hive, std::string_view key);
  const Key* find(platform::RegistryHive hive, std::string_view key) const;

  std::mutex mutex_;
  std::map<Id, Key> keys_;
  std::size_t calls_ = 0;
};

}  // namespace brevant::fakes
