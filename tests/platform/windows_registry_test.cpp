// The Windows backend's registry on a test key of its own under HKEY_CURRENT_USER: names as the
// stored UTF-16 units, data as the stored bytes, index limits, missing keys and values.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/windows/backend.h"

namespace brevant {
namespace {

using platform::RegistryHive;
using platform::RegistryValue;

platform::Registry& registry() {
  return *platform::native().registry;
}

// The size is passed along, so zero bytes inside the data are kept.
std::string bytes_of(const void* data, std::size_t size) {
  return std::string(static_cast<const char*>(data), size);
}

// The stored bytes of a string value: UTF-16 units and the terminator.
std::string string_bytes(std::wstring_view text) {
  // The copy supplies a terminator, which a view need not have. L"abc" gives (3 + 1) * 2 = 8
  // bytes.
  std::wstring stored(text);
  return bytes_of(stored.c_str(), (stored.size() + 1) * sizeof(wchar_t));
}

// wchar_t is 16 bits wide on Windows, so each unit carries over as it is and no conversion can
// hide a changed name.
std::u16string units(std::wstring_view text) {
  return std::u16string(reinterpret_cast<const char16_t*>(text.data()), text.size());
}

// Each test gets a fresh key and works on it twice over: the fixture writes through the Windows
// API, and the test reads the same key through the backend.
class WindowsRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs that run at the same time off each other's keys.
    key_path_ = L"Software\\brevant-test-" + std::to_wstring(::GetCurrentProcessId());
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, key_path_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                nullptr, &key_handle_, nullptr),
              static_cast<LSTATUS>(ERROR_SUCCESS));
  }
  // Also runs after a failed assertion in the test body, so sub-keys and values do not pile up.
  // The handle is closed before its key is deleted.
  void TearDown() override {
    ::RegCloseKey(key_handle_);
    ::RegDeleteTreeW(HKEY_CURRENT_USER, key_path_.c_str());
  }

  // The path below the hive, in the narrow text the backend's calls take; the hive is passed
  // separately.
  std::string key() const { return platform::windows_backend::narrow(key_path_); }

  // A failed ASSERT in a helper leaves only the helper. The test goes on, and its later checks
  // then miss the sub-key.
  void add_subkey(const std::wstring& name) {
    HKEY sub = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(key_handle_, name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                &sub, nullptr),
              static_cast<LSTATUS>(ERROR_SUCCESS));
    ::RegCloseKey(sub);
  }
  // Stores exactly the bytes given. A string value must therefore bring its own terminator, which
  // string_bytes adds.
  void set_value(const std::wstring& name, DWORD type, const std::string& data) {
    ASSERT_EQ(::RegSetValueExW(key_handle_, name.c_str(), 0, type,
                               reinterpret_cast<const BYTE*>(data.data()),
                               static_cast<DWORD>(data.size())),
              static_cast<LSTATUS>(ERROR_SUCCESS));
  }

  std::wstring key_path_;
  HKEY key_handle_ = nullptr;
};

TEST_F(WindowsRegistry, SubkeyNamesComeIndexByIndexUpToTheLimit) {
  // Mixed case and letters beyond ASCII show that names come back as stored, neither folded nor
  // converted.
  const std::vector<std::wstring> names = {L"Alpha", L"beta", L"gr\u00FC\u00DFe-\u30AD\u30FC"};
  for (const auto& name : names) add_subkey(name);

  auto all = registry().subkey_names(RegistryHive::current_user, key(), 100);
  ASSERT_TRUE(all.has_value());
  // A set, because the order in which the registry lists sub-keys is not part of what is tested.
  std::set<std::u16string> got;
  for (const auto& name : *all) {
    // Each entry can be empty on its own, apart from the list as a whole, so it is checked before
    // its name is used.
    ASSERT_TRUE(name.has_value());
    got.insert(*name);
  }
  EXPECT_EQ(got, (std::set<std::u16string>{units(names[0]), units(names[1]), units(names[2])}));

  // Two of the three names; which two is left open. A limit of 0 still opens the key and gives an
  // empty list, unlike a missing key.
  auto two = registry().subkey_names(RegistryHive::current_user, key(), 2);
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->size(), 2u);
  auto none = registry().subkey_names(RegistryHive::current_user, key(), 0);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  // A key without sub-keys opens and lists nothing; a missing key gives nothing at all.
  auto leaf = registry().subkey_names(RegistryHive::current_user, key() + "\\Alpha", 100);
  ASSERT_TRUE(leaf.has_value());
  EXPECT_TRUE(leaf->empty());
  EXPECT_FALSE(registry().subkey_names(RegistryHive::current_user, key() + "\\missing", 100));
  // The same path exists only under the current user, so finding it here would mean the hive was
  // ignored.
  EXPECT_FALSE(registry().subkey_names(RegistryHive::local_machine, key(), 100));
}

TEST_F(WindowsRegistry, ValuesComeWithTheirTypesAndStoredBytes) {
  // Stored low byte first, as 78 56 34 12, and expected back as those bytes and not as a number.
  const DWORD number = 0x12345678;
  // The length is given because the text starts with a zero byte and would otherwise come out
  // empty.
  const std::string binary("\x00\x01\xFF\x00zz", 6);
  const std::string large(100000, '\x5A');  // larger than a first read takes
  const std::wstring unicode_name = L"Wert-\u00FC";
  set_value(L"Path", REG_SZ, string_bytes(L"C:\\Program Files\\x.exe"));
  set_value(L"Expand", REG_EXPAND_SZ, string_bytes(L"%SystemRoot%\\x.exe"));
  set_value(L"Number", REG_DWORD, bytes_of(&number, sizeof number));
  set_value(L"Binary", REG_BINARY, binary);
  set_value(L"Large", REG_BINARY, large);
  set_value(unicode_name, REG_SZ, string_bytes(L"\u00E9t\u00E9"));
  // The empty name is the key's default value, which must be listed and found like any other.
  set_value(L"", REG_SZ, string_bytes(L"default"));

  auto listed = registry().values(RegistryHive::current_user, key(), 100);
  ASSERT_TRUE(listed.has_value());
  std::vector<RegistryValue> got;
  for (const auto& value : *listed) {
    ASSERT_TRUE(value.has_value());
    got.push_back(*value);
  }
  // Gives a pointer into got, valid as long as got is not changed, or nullptr so that the
  // assertion can report the missing name.
  auto find = [&](std::wstring_view name) -> const RegistryValue* {
    auto it = std::find_if(got.begin(), got.end(),
                           [&](const RegistryValue& v) { return v.name == units(name); });
    return it == got.end() ? nullptr : &*it;
  };
  // One for each set_value call above, so an extra or repeated entry fails even though the
  // searches below would not notice it.
  ASSERT_EQ(got.size(), 7u);
  const struct {
    std::wstring name;
    uint32_t type;
    std::string data;
  } expected[] = {
      {L"Path", REG_SZ, string_bytes(L"C:\\Program Files\\x.exe")},
      {L"Expand", REG_EXPAND_SZ, string_bytes(L"%SystemRoot%\\x.exe")},
      {L"Number", REG_DWORD, bytes_of(&number, sizeof number)},
      {L"Binary", REG_BINARY, binary},
      {L"Large", REG_BINARY, large},
      {unicode_name, REG_SZ, string_bytes(L"\u00E9t\u00E9")},
      {L"", REG_SZ, string_bytes(L"default")},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(platform::windows_backend::narrow(e.name));
    const RegistryValue* listed_value = find(e.name);
    ASSERT_NE(listed_value, nullptr);
    EXPECT_EQ(listed_value->type, e.type);
    EXPECT_EQ(listed_value->data, e.data);
    // The same value read alone by its narrow name must agree with the listing, for the large and
    // the unnamed value too.
    auto one = registry().value(RegistryHive::current_user, key(),
                                platform::windows_backend::narrow(e.name));
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(one->name, units(e.name));
    EXPECT_EQ(one->type, e.type);
    EXPECT_EQ(one->data, e.data);
  }

  // Three of the seven values; the limit cuts the list short without making the call fail.
  auto three = registry().values(RegistryHive::current_user, key(), 3);
  ASSERT_TRUE(three.has_value());
  EXPECT_EQ(three->size(), 3u);
  // A missing value in a present key and a missing key both give nothing, for a single read as
  // well as for a listing.
  EXPECT_FALSE(registry().value(RegistryHive::current_user, key(), "missing"));
  EXPECT_FALSE(registry().value(RegistryHive::current_user, key() + "\\missing", "Path"));
  EXPECT_FALSE(registry().values(RegistryHive::current_user, key() + "\\missing", 100));
}

}  // namespace
}  // namespace brevant
