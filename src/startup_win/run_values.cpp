/*
 * Lists the string values under the machine's and the users' Run and RunOnce keys as startup
 * entries. run_keys builds the key paths first, then list_run_values reads each key and appends to
 * the caller's list. A key that cannot be read or a value that breaks a rule is skipped, and the
 * rest is still listed.
 */
#include "base/unicode.h"
#include "startup_win/listing.h"

namespace brevant::startup {
namespace {

constexpr std::size_t kUserHives = 200;
constexpr std::size_t kValueIndexes = 500;
// The buffer value names are listed with, closing NUL included.
constexpr std::size_t kValueNameUnits = 512;

constexpr std::string_view kVersionKey = "Software\\Microsoft\\Windows\\CurrentVersion\\";

struct RunKey {
  platform::RegistryHive hive;
  std::string path;          // under the hive
  std::string provider_key;  // as PowerShell names it
};

// Gives three machine keys plus two for each user hive, so two users make 7. A key need not exist,
// since the caller skips those it cannot read.
std::vector<RunKey> run_keys() {
  using platform::RegistryHive;
  std::vector<RunKey> keys;
  for (std::string_view last : {"Run", "RunOnce"}) {
    std::string path = std::string(kVersionKey) + std::string(last);
    keys.push_back(RunKey{RegistryHive::local_machine, path, "HKLM:\\" + path});
  }
  std::string wow = "Software\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Run";
  keys.push_back(RunKey{RegistryHive::local_machine, wow, "HKLM:\\" + wow});
  for (const std::string& hive : registry_subkey_names(RegistryHive::users, "", kUserHives)) {
    if (hive.ends_with("_Classes")) continue;  // a hive's class registrations, not a user
    for (std::string_view last : {"Run", "RunOnce"}) {
      std::string path = hive + "\\" + std::string(kVersionKey) + std::string(last);
      keys.push_back(RunKey{RegistryHive::users, path, "Registry::HKEY_USERS\\" + path});
    }
  }
  return keys;
}

}  // namespace

void list_run_values(std::vector<StartupEntry>& out) {
  for (const RunKey& key : run_keys()) {
    auto values = platform::registry().values(key.hive, key.path, kValueIndexes);
    if (!values) continue;
    for (const auto& value : *values) {
      // A name of 511 units is the longest that passes, which leaves one for the NUL.
      if (!value || value->name.size() >= kValueNameUnits || value->data.size() > kValueDataBytes) {
        continue;
      }
      if (value->type != kRegSz && value->type != kRegExpandSz) continue;
      if (value->name.empty()) continue;  // the key's default value
      std::string name = utf16_to_utf8(value->name);
      RunValue run{key.provider_key, name, wide_text_until_nul(value->data),
                   value->type == kRegExpandSz};
      // The key path is part of the identity, so values of the same name under Run and RunOnce
      // stay separate entries.
      std::string entry_key = key.provider_key + " : " + name;
      // Hashed before run is moved into the entry below, which would leave its command
      // unspecified.
      std::string fingerprint = short_hash(run.command);
      out.push_back(StartupEntry{std::move(entry_key), std::move(fingerprint), "startup entry",
                                 std::move(run)});
    }
  }
}

}  // namespace brevant::startup
