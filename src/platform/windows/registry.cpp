/*
 * Reads subkey names and values from the Windows registry and hands them back as UTF-16 names and
 * raw bytes. Each query opens its own key and closes it on return, so no handle or buffer is
 * shared between calls. From a listing, an empty outer result means the key did not open, while an
 * empty element means that one entry could not be read and the listing went on past it. Data
 * larger than the buffer is read again after the buffer has grown.
 */
#include <windows.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/windows/backend.h"

namespace brevant::platform::windows_backend {
namespace {

// The longest names the registry keeps, in UTF-16 units with the terminator.
constexpr DWORD kKeyNameUnits = 256;
constexpr DWORD kValueNameUnits = 16384;
// A value that changes size between two tries is asked again this many times at most.
constexpr int kValueAttempts = 4;

// A key opened for reading, closed at the end of its scope.
class OpenKey {
 public:
  OpenKey(RegistryHive hive, const std::string& path) {
    // Asks for just the two rights the queries use: reading values and listing subkeys. A missing
    // key and a refused one both leave `key_` null, so callers see no difference.
    if (::RegOpenKeyExW(root_of(hive), widen(path).c_str(), 0,
                        KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS, &key_) != ERROR_SUCCESS) {
      key_ = nullptr;
    }
  }
  ~OpenKey() {
    if (key_ != nullptr) ::RegCloseKey(key_);
  }
  OpenKey(const OpenKey&) = delete;
  OpenKey& operator=(const OpenKey&) = delete;

  HKEY get() const { return key_; }
  explicit operator bool() const { return key_ != nullptr; }

 private:
  static HKEY root_of(RegistryHive hive) {
    switch (hive) {
      case RegistryHive::local_machine:
        return HKEY_LOCAL_MACHINE;
      case RegistryHive::current_user:
        return HKEY_CURRENT_USER;
      case RegistryHive::users:
        return HKEY_USERS;
    }
    return HKEY_LOCAL_MACHINE;
  }

  HKEY key_ = nullptr;
};

// wchar_t is 16 bits wide on Windows, so the units carry over unchanged, unpaired surrogates
// included. The length is explicit: no terminator is needed and an embedded null is kept.
std::u16string units_of(const wchar_t* text, DWORD length) {
  return std::u16string(reinterpret_cast<const char16_t*>(text), length);
}

// Reads the value at `index` into `out` and gives the status of the last call. The data buffer
// grows when the value is larger than it.
LSTATUS value_at(HKEY key, DWORD index, std::vector<wchar_t>& name, std::vector<BYTE>& data,
                 RegistryValue& out) {
  for (int attempt = 0; attempt < kValueAttempts; ++attempt) {
    DWORD name_length = static_cast<DWORD>(name.size());
    DWORD type = 0;
    DWORD size = static_cast<DWORD>(data.size());
    LSTATUS status =
        ::RegEnumValueW(key, index, name.data(), &name_length, nullptr, &type, data.data(), &size);
    if (status == ERROR_SUCCESS) {
      out = RegistryValue{units_of(name.data(), name_length), type,
                          std::string(reinterpret_cast<const char*>(data.data()), size)};
      return status;
    }
    // From a 4096-byte buffer, a value of 10000 bytes gives ERROR_MORE_DATA and a size of 10000;
    // the buffer grows and the next try can succeed. If the reported size already fits, growing
    // would not help.
    if (status != ERROR_MORE_DATA || size <= data.size()) return status;
    data.resize(size);
  }
  return ERROR_MORE_DATA;
}

class WindowsRegistry final : public Registry {
 public:
  std::optional<std::vector<std::optional<std::u16string>>> subkey_names(
      RegistryHive hive, const std::string& path, std::size_t limit) override {
    OpenKey key(hive, path);
    if (!key) return std::nullopt;
    std::vector<std::optional<std::u16string>> names;
    wchar_t name[kKeyNameUnits];
    for (DWORD index = 0; index < limit; ++index) {
      // Set again for each subkey: the call replaces it with the length of the name it wrote,
      // which could be too small for the next one.
      DWORD length = kKeyNameUnits;
      LSTATUS status =
          ::RegEnumKeyExW(key.get(), index, name, &length, nullptr, nullptr, nullptr, nullptr);
      if (status == ERROR_NO_MORE_ITEMS) break;
      if (status == ERROR_SUCCESS) {
        names.emplace_back(units_of(name, length));
      } else {
        // A failed index still takes a place and counts towards `limit`, so positions in the
        // result match the registry's indexes.
        names.emplace_back(std::nullopt);
      }
    }
    return names;
  }

  std::optional<std::vector<std::optional<RegistryValue>>> values(RegistryHive hive,
                                                                  const std::string& path,
                                                                  std::size_t limit) override {
    OpenKey key(hive, path);
    if (!key) return std::nullopt;
    std::vector<std::optional<RegistryValue>> values;
    std::vector<wchar_t> name(kValueNameUnits);
    std::vector<BYTE> data(4096);
    for (DWORD index = 0; index < limit; ++index) {
      RegistryValue value;
      LSTATUS status = value_at(key.get(), index, name, data, value);
      if (status == ERROR_NO_MORE_ITEMS) break;
      if (status == ERROR_SUCCESS) {
        values.emplace_back(std::move(value));
      } else {
        values.emplace_back(std::nullopt);
      }
    }
    return values;
  }

  std::optional<RegistryValue> value(RegistryHive hive, const std::string& path,
                                     const std::string& name) override {
    OpenKey key(hive, path);
    if (!key) return std::nullopt;
    const std::wstring wide_name = widen(name);
    std::vector<BYTE> data(4096);
    for (int attempt = 0; attempt < kValueAttempts; ++attempt) {
      DWORD type = 0;
      DWORD size = static_cast<DWORD>(data.size());
      LSTATUS status =
          ::RegQueryValueExW(key.get(), wide_name.c_str(), nullptr, &type, data.data(), &size);
      if (status == ERROR_SUCCESS) {
        // The name returned is the one asked for, not the stored spelling: the registry ignores
        // case, so asking for `path` finds `Path` and reports `path`. The bytes are as stored,
        // including a string's terminator if it has one.
        return RegistryValue{units_of(wide_name.c_str(), static_cast<DWORD>(wide_name.size())),
                             type, std::string(reinterpret_cast<const char*>(data.data()), size)};
      }
      if (status != ERROR_MORE_DATA || size <= data.size()) return std::nullopt;
      data.resize(size);
    }
    return std::nullopt;
  }
};

}  // namespace

Registry& registry() {
  // Never deleted, so it stays usable while other statics are destroyed at exit.
  static WindowsRegistry* const instance = new WindowsRegistry;
  return *instance;
}

}  // namespace brevant::platform::windows_backend
