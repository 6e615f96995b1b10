/*
 * Keeps a registry in one map from hive and lower-cased path to key. The set-up calls go through
 * make, which creates missing parents and lists each new name in its parent, while the reading
 * calls go through find, which creates nothing. Both helpers expect mutex_ to be held by their
 * caller. Injected failures are stored in the keys themselves, so clear() drops them too, but the
 * call count carries on.
 */
#include "fakes/fake_registry.h"

#include "base/unicode.h"

namespace brevant::fakes {
namespace {

// Backslashes at either end do not matter, but doubled ones inside the path stay and make a
// different key.
std::string trimmed_key(std::string_view key) {
  while (!key.empty() && key.front() == '\\') key.remove_prefix(1);
  while (!key.empty() && key.back() == '\\') key.remove_suffix(1);
  return std::string(key);
}

}  // namespace

std::u16string utf16(std::string_view text) {
  std::string valid = decode_lossy(text);
  std::u16string out;
  std::size_t pos = 0;
  while (pos < valid.size()) {
    char32_t c = next_char(valid, pos);
    if (c >= 0x10000) {
      // Characters above U+FFFF need a surrogate pair: U+1F600 leaves 0xF600, whose top bits 0x3D
      // give 0xD83D and whose low ten bits 0x200 give 0xDE00.
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

std::string utf16_bytes(std::u16string_view units) {
  std::string out;
  out.reserve(units.size() * 2);
  for (char16_t u : units) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

FakeRegistry::Key& FakeRegistry::make(platform::RegistryHive hive, std::string_view key) {
  std::string path = trimmed_key(key);
  std::string lowered = to_lower(path);
  auto found = keys_.find(Id{hive, lowered});
  if (found != keys_.end()) return found->second;
  // The empty path is the root of the hive and ends the recursion below.
  if (path.empty()) return keys_[Id{hive, lowered}];
  std::size_t cut = path.rfind('\\');
  // Making A\B\C first makes A\B, then A, then the root. The reference stays valid because
  // std::map does not move its elements when others are inserted.
  Key& parent = make(
      hive, cut == std::string::npos ? std::string_view{} : std::string_view(path).substr(0, cut));
  std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
  // Paths that differ only in a doubled last separator are separate keys with the same parent and
  // name; the set keeps that name listed once, in its first spelling.
  if (parent.subkey_set.insert(to_lower(name)).second) parent.subkeys.push_back(utf16(name));
  return keys_[Id{hive, lowered}];
}

const FakeRegistry::Key* FakeRegistry::find(platform::RegistryHive hive,
                                            std::string_view key) const {
  // The pointer is good only while the caller holds the lock, since clear() would destroy the key.
  auto found = keys_.find(Id{hive, to_lower(trimmed_key(key))});
  return found == keys_.end() ? nullptr : &found->second;
}

void FakeRegistry::add_key(platform::RegistryHive hive, std::string_view key) {
  std::lock_guard lock(mutex_);
  make(hive, key);
}

void FakeRegistry::add_value(platform::RegistryHive hive, std::string_view key,
                             platform::RegistryValue value) {
  std::lock_guard lock(mutex_);
  // Names are not checked for duplicates: values() lists both, and value() finds the first.
  make(hive, key).values.push_back(std::move(value));
}

void FakeRegistry::add_text(platform::RegistryHive hive, std::string_view key,
                            std::string_view name, std::string_view text, uint32_t type) {
  std::u16string units = utf16(text);
  units.push_back(u'\0');
  // The lock is left to add_value; taking it here as well would deadlock.
  add_value(hive, key, platform::RegistryValue{utf16(name), type, utf16_bytes(units)});
}

void FakeRegistry::add_dword(platform::RegistryHive hive, std::string_view key,
                             std::string_view name, uint32_t number) {
  std::string data;
  // Lowest byte first: 0x01020304 is stored as 04 03 02 01.
  for (int shift = 0; shift < 32; shift += 8) data.push_back(static_cast<char>(number >> shift));
  add_value(hive, key, platform::RegistryValue{utf16(name), kRegDword, data});
}

void FakeRegistry::fail_open(platform::RegistryHive hive, std::string_view key) {
  std::lock_guard lock(mutex_);
  // A missing key is made, so its parent still lists a name that then fails to open.
  make(hive, key).fails_open = true;
}

void FakeRegistry::fail_subkey_index(platform::RegistryHive hive, std::string_view key,
                                     std::size_t index) {
  std::lock_guard lock(mutex_);
  make(hive, key).failed_subkeys.insert(index);
}

void FakeRegistry::fail_value_index(platform::RegistryHive hive, std::string_view key,
                                    std::size_t index) {
  std::lock_guard lock(mutex_);
  make(hive, key).failed_values.insert(index);
}

void FakeRegistry::clear() {
  std::lock_guard lock(mutex_);
  keys_.clear();
}

std::size_t FakeRegistry::calls() {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::optional<std::vector<std::optional<std::u16string>>> FakeRegistry::subkey_names(
    platform::RegistryHive hive, const std::string& key, std::size_t limit) {
  std::lock_guard lock(mutex_);
  ++calls_;
  const Key* found = find(hive, key);
  // A missing key and one that fails to open give the same answer, and both count as a call.
  if (found == nullptr || found->fails_open) return std::nullopt;
  std::vector<std::optional<std::u16string>> out;
  for (std::size_t i = 0; i < found->subkeys.size() && i < limit; ++i) {
    if (found->failed_subkeys.contains(i)) {
      // An empty entry holds the place of the failed index, so later names keep their positions.
      // With three sub-keys, index 1 failing and limit 2, the result is the first name and an
      // empty entry.
      out.emplace_back();
    } else {
      out.emplace_back(found->subkeys[i]);
    }
  }
  return out;
}

std::optional<std::vector<std::optional<platform::RegistryValue>>> FakeRegistry::values(
    platform::RegistryHive hive, const std::string& key, std::size_t limit) {
  std::lock_guard lock(mutex_);
  ++calls_;
  const Key* found = find(hive, key);
  if (found == nullptr || found->fails_open) return std::nullopt;
  std::vector<std::optional<platform::RegistryValue>> out;
  for (std::size_t i = 0; i < found->values.size() && i < limit; ++i) {
    if (found->failed_values.contains(i)) {
      out.emplace_back();
    } else {
      out.emplace_back(found->values[i]);
    }
  }
  return out;
}

std::optional<platform::RegistryValue> FakeRegistry::value(platform::RegistryHive hive,
                                                           const std::string& key,
                                                           const std::string& name) {
  std::lock_guard lock(mutex_);
  ++calls_;
  const Key* found = find(hive, key);
  if (found == nullptr || found->fails_open) return std::nullopt;
  std::string wanted = to_lower(name);
  for (const platform::RegistryValue& value : found->values) {
    // Injected index failures do not matter here: a value that values() leaves empty can still be
    // read by name.
    if (to_lower(utf16_to_utf8(value.name)) == wanted) return value;
  }
  return std::nullopt;
}

}  // namespace brevant::fakes
