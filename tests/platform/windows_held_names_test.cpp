// The Windows backend under a hostile user's hand: two files are the same
// only when their whole 128-bit file IDs are, a group that was set is read back, a copy's
// temporary name fits 255 UTF-16 units however long the final name is, a file another program
// holds without sharing is told apart from other failures and opened, as the file found, once
// he lets go, and a copy takes no access entry from its folder.
#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>
#include <windows.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/held_files.h"
#include "platform/platform.h"
#include "platform/under_wine.h"
#include "platform/windows/backend.h"
#include "platform/windows/folder_acl.h"
#include "platform/windows/handle.h"
#include "platform/windows/open_objects.h"

namespace brevant {
namespace {

using platform::windows_backend::narrow;
using platform::windows_backend::widen;
using testing::under_wine;

platform::FileSystem& files() {
  return *platform::native().files;
}

FILE_ID_INFO id_of(uint64_t low, uint64_t high) {
  FILE_ID_INFO id{};
  id.VolumeSerialNumber = 7;
  std::memcpy(id.FileId.Identifier, &low, sizeof low);
  std::memcpy(id.FileId.Identifier + sizeof low, &high, sizeof high);
  return id;
}

TEST(WindowsFileIds, WholeIdsTellFilesApart) {
  // Folded with XOR, these two would be one file: 0x0F ^ 0xF0 == 0xF0 ^ 0x0F.
  platform::EntryFacts a, b, c;
  platform::windows_backend::take_file_id(id_of(0x0F, 0xF0), a);
  platform::windows_backend::take_file_id(id_of(0xF0, 0x0F), b);
  platform::windows_backend::take_file_id(id_of(0x0F, 0xF0), c);
  EXPECT_FALSE(a.same_file(b));
  EXPECT_TRUE(a.same_file(c));
  EXPECT_EQ(a.volume, 7u);
  EXPECT_EQ(a.file_id, 0x0Fu);
  EXPECT_EQ(a.file_id_high, 0xF0u);
}

class WindowsHeldNames : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    wchar_t temp[MAX_PATH + 1] = {};
    ASSERT_NE(::GetTempPathW(MAX_PATH + 1, temp), 0u);
    root_ = std::filesystem::path(std::wstring(temp)) /
            (L"brevant-held-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
             std::to_wstring(counter++));
    std::filesystem::create_directories(root_);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(L"\\\\?\\" + root_.wstring()), ignored);
  }
  std::string path(std::wstring_view name) const { return narrow((root_ / name).wstring()); }

  std::filesystem::path root_;
};

TEST_F(WindowsHeldNames, ASetGroupIsReadBackAsTheOwnerIs) {
  std::string folder = path(L"owned");
  ASSERT_TRUE(files().create_directories(folder, false));
  ASSERT_TRUE(files().write_file(path(L"owned\\file"), "x", false));
  auto held = files().open_folder(folder, platform::FolderWay::no_links);
  ASSERT_TRUE(held) << held.error();
  auto file = files().open_entry(**held, "file");
  ASSERT_TRUE(file) << file.error();
  auto before = (*file)->facts();
  ASSERT_TRUE(before) << before.error();

  // The owner stays; the group becomes the Users group, or the change fails and says so.
  const std::string users = "S-1-5-32-545";
  Status set = files().set_open_owner(**file, before->owner, users);
  auto after = (*file)->facts();
  ASSERT_TRUE(after) << after.error();
  if (set) {
    EXPECT_EQ(after->group, users);
  } else {
    EXPECT_NE(after->group, users);
    EXPECT_NE(set.error().find("group"), std::string::npos) << set.error();
  }
  // Setting what the file has passes.
  auto now = (*file)->facts();
  ASSERT_TRUE(now);
  Status same = files().set_open_owner(**file, now->owner, now->group);
  EXPECT_TRUE(same) << same.error();
}

TEST_F(WindowsHeldNames, TemporaryNamesFit255UnitsAndCutNoSurrogatePair) {
  std::wstring name(249, L'n');
  auto temporary = platform::windows_backend::temporary_name(name);
  ASSERT_TRUE(temporary) << temporary.error();
  EXPECT_EQ(temporary->size(), 255u);
  EXPECT_TRUE(temporary->ends_with(L".tmp"));
  EXPECT_TRUE(temporary->starts_with(std::wstring(238, L'n') + L"."));

  // A surrogate pair across the cut is left out whole.
  std::wstring pairs(237, L'p');
  pairs += L"\U0001F600";  // units 237 and 238
  pairs += L"tail";
  auto cut = platform::windows_backend::temporary_name(pairs);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->size(), 254u);
  EXPECT_EQ(cut->substr(0, 238), std::wstring(237, L'p') + L".");

  // Short names are kept whole.
  auto short_one = platform::windows_backend::temporary_name(L"00-tool.exe");
  ASSERT_TRUE(short_one);
  EXPECT_EQ(short_one->size(), 11u + 17u);
}

TEST_F(WindowsHeldNames, ACopyOfA249UnitNameIsWrittenAndNamed) {
  std::string source = path(L"from");
  std::string target = path(L"to");
  ASSERT_TRUE(files().create_directories(source, false));
  ASSERT_TRUE(files().create_directories(target, false));
  ASSERT_TRUE(files().write_file(path(L"from\\tool.exe"), "a long-named tool", false));
  auto from = files().open_folder(source, platform::FolderWay::no_links);
  auto to = files().open_folder(target, platform::FolderWay::no_links);
  ASSERT_TRUE(from && to);
  auto original = files().open_entry(**from, "tool.exe");
  ASSERT_TRUE(original) << original.error();

  std::string long_name = std::string(245, 'n') + ".exe";
  auto copy = files().new_entry(**to, long_name);
  ASSERT_TRUE(copy) << copy.error();
  ASSERT_TRUE(files().copy_content(**original, **copy));
  Status named = files().name_entry(**copy);
  ASSERT_TRUE(named) << named.error();
  copy->reset();
  auto arrived = files().open_entry(**to, long_name);
  ASSERT_TRUE(arrived) << arrived.error();
  EXPECT_EQ(files().read_entry(**arrived, 0, 100).value_or("?"), "a long-named tool");
  auto left = (*to)->list();
  ASSERT_TRUE(left);
  EXPECT_EQ(left->size(), 1u);
}

TEST_F(WindowsHeldNames, AFileOpenedWithoutSharingIsHeldNotMissing) {
  std::string folder = path(L"user");
  ASSERT_TRUE(files().create_directories(folder, false));
  std::string file = path(L"user\\tool.exe");
  ASSERT_TRUE(files().write_file(file, "MZ", false));
  auto held = files().open_folder(folder, platform::FolderWay::no_links);
  ASSERT_TRUE(held) << held.error();

  platform::windows_backend::Handle exclusive(::CreateFileW(widen(file).c_str(), GENERIC_READ, 0,
                                                            nullptr, OPEN_EXISTING,
                                                            FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(exclusive);
  auto blocked = files().open_entry(**held, "tool.exe");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(platform::is_held_by_another(blocked.error())) << blocked.error();
  auto read = files().read_range(file, 0, 10);
  ASSERT_FALSE(read);
  EXPECT_TRUE(platform::is_held_by_another(read.error())) << read.error();
  EXPECT_FALSE(platform::is_held_by_another("No such file (os error 2)"));
  EXPECT_EQ(platform::held_file_wait_seconds(), 45);

  // Found without asking anything of the holder; the open that waits gets it once he lets go,
  // and only as the file found: a file put at its name meanwhile is refused.
  auto found = files().find_entry(**held, "tool.exe");
  ASSERT_TRUE(found) << found.error();
  auto at_once = files().open_found(**found, false);
  ASSERT_FALSE(at_once);
  EXPECT_TRUE(platform::is_held_by_another(at_once.error())) << at_once.error();
  std::thread lets_go([&] {
    ::Sleep(300);
    exclusive.reset();
  });
  auto waited = files().open_found(**found, true);
  lets_go.join();
  ASSERT_TRUE(waited) << waited.error();
  EXPECT_EQ(files().read_entry(**waited, 0, 10).value_or("?"), "MZ");
  waited->reset();
  EXPECT_TRUE(files().open_entry(**held, "tool.exe"));

  ASSERT_TRUE(::MoveFileW(widen(file).c_str(), widen(path(L"user\\aside.exe")).c_str()));
  ASSERT_TRUE(files().write_file(file, "a decoy", false));
  EXPECT_FALSE(files().open_found(**found, true));
}

TEST_F(WindowsHeldNames, FoldersMadeForARefusedStepAreRemovedAgain) {
  ASSERT_TRUE(files().create_directories(path(L"kept"), false));
  auto made = files().open_folder(path(L"kept\\a\\b\\c"), platform::FolderWay::no_links_make);
  ASSERT_TRUE(made) << made.error();
  EXPECT_TRUE(std::filesystem::is_directory(root_ / L"kept" / L"a" / L"b" / L"c"));
  (*made)->remove_made();
  made->reset();
  EXPECT_FALSE(std::filesystem::exists(root_ / L"kept" / L"a"));
  EXPECT_TRUE(std::filesystem::is_directory(root_ / L"kept"));

  // A folder that holds something by then stays, and so do those above it.
  auto again = files().open_folder(path(L"kept\\a\\b"), platform::FolderWay::no_links_make);
  ASSERT_TRUE(again) << again.error();
  ASSERT_TRUE(files().write_file(path(L"kept\\a\\b\\file"), "x", false));
  (*again)->remove_made();
  again->reset();
  EXPECT_TRUE(std::filesystem::exists(root_ / L"kept" / L"a" / L"b" / L"file"));
}

// Whether a file's access list is protected and holds no entry taken from its folder.
bool takes_nothing_inherited(const std::string& file) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR security = nullptr;
  if (::GetNamedSecurityInfoW(widen(file).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, &dacl, nullptr, &security) != ERROR_SUCCESS) {
    ADD_FAILURE() << "no access list for " << file;
    return false;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  bool only_own = ::GetSecurityDescriptorControl(security, &control, &revision) &&
                  (control & SE_DACL_PROTECTED) != 0 && dacl != nullptr;
  for (DWORD i = 0; only_own && i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (::GetAce(dacl, i, &entry) &&
        (static_cast<ACE_HEADER*>(entry)->AceFlags & INHERITED_ACE) != 0) {
      only_own = false;
    }
  }
  ::LocalFree(security);
  return only_own;
}

// A descriptor's access list as text, as the system writes it.
std::string as_text(PSECURITY_DESCRIPTOR descriptor) {
  LPWSTR text = nullptr;
  if (!::ConvertSecurityDescriptorToStringSecurityDescriptorW(
          descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
    return "(unreadable)";
  }
  std::string out = narrow(text);
  ::LocalFree(text);
  return out;
}

// The entries a copy is given: its source's, in their order, none marked as taken from a folder,
// every other mark kept. Made in memory, which Wine handles as Windows does.
TEST(WindowsOwnEntries, KeepEveryEntryWithoutTheMarkOfItsFolder) {
  struct Case {
    const wchar_t* source;
    const wchar_t* own;
  };
  const Case cases[] = {
      {L"D:(A;ID;FA;;;WD)(A;;FR;;;SY)", L"D:(A;;FA;;;WD)(A;;FR;;;SY)"},
      {L"D:(D;ID;FA;;;BG)(A;OICIID;FA;;;BA)(A;;0x1200a9;;;BU)",
       L"D:(D;;FA;;;BG)(A;OICI;FA;;;BA)(A;;0x1200a9;;;BU)"},
      {L"D:", L"D:"},  // an empty list stays one: no one may
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(narrow(c.source));
    PSECURITY_DESCRIPTOR source = nullptr;
    PSECURITY_DESCRIPTOR expected = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(c.source, SDDL_REVISION_1,
                                                                      &source, nullptr));
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(c.own, SDDL_REVISION_1,
                                                                      &expected, nullptr));
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL list = nullptr;
    ASSERT_TRUE(::GetSecurityDescriptorDacl(source, &present, &list, &defaulted));
    auto own = platform::windows_backend::own_entries_of(list);
    ASSERT_TRUE(own) << own.error();
    ASSERT_FALSE(own->empty());
    SECURITY_DESCRIPTOR made{};
    ::InitializeSecurityDescriptor(&made, SECURITY_DESCRIPTOR_REVISION);
    ::SetSecurityDescriptorDacl(&made, TRUE, reinterpret_cast<PACL>(own->data()), FALSE);
    EXPECT_EQ(as_text(&made), as_text(expected));
    ::LocalFree(source);
    ::LocalFree(expected);
  }
  // No list at all (everyone may) stays none.
  auto none = platform::windows_backend::own_entries_of(nullptr);
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
}

// A folder whose access list hands everyone full access down to whatever is made in it: a copy
// made there (as `restore` makes one) takes none of it, where a file made plainly there does
// (the control).
TEST_F(WindowsHeldNames, ACopyTakesNoAccessEntryFromItsFolder) {
  if (under_wine()) {
    GTEST_SKIP() << "Wine 8 keeps access lists as mode bits: nothing is taken from a folder, and "
                    "no list is kept protected";
  }
  std::string source = path(L"from");
  std::string target = path(L"to");
  ASSERT_TRUE(files().create_directories(source, false));
  ASSERT_TRUE(files().create_directories(target, false));
  PSECURITY_DESCRIPTOR open_to_all = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(
      L"D:(A;OICI;FA;;;WD)", SDDL_REVISION_1, &open_to_all, nullptr));
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL everyone = nullptr;
  ASSERT_TRUE(::GetSecurityDescriptorDacl(open_to_all, &present, &everyone, &defaulted));
  std::wstring wide_target = widen(target);
  ASSERT_EQ(::SetNamedSecurityInfoW(wide_target.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, everyone, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  ::LocalFree(open_to_all);

  ASSERT_TRUE(files().write_file(path(L"from\\tool.exe"), "MZ tool", false));
  auto from = files().open_folder(source, platform::FolderWay::no_links);
  auto to = files().open_folder(target, platform::FolderWay::no_links);
  ASSERT_TRUE(from && to);
  auto original = files().open_entry(**from, "tool.exe");
  ASSERT_TRUE(original) << original.error();
  auto copy = files().new_entry(**to, "tool.exe");
  ASSERT_TRUE(copy) << copy.error();
  ASSERT_TRUE(files().copy_content(**original, **copy));
  Status named = files().name_entry(**copy);
  ASSERT_TRUE(named) << named.error();
  copy->reset();
  EXPECT_TRUE(takes_nothing_inherited(path(L"to\\tool.exe")));

  std::filesystem::path plain = std::filesystem::path(wide_target) / L"plain.txt";
  { std::FILE* made = ::_wfopen(plain.c_str(), L"w"); ASSERT_NE(made, nullptr); std::fclose(made); }
  EXPECT_FALSE(takes_nothing_inherited(narrow(plain.wstring())));
}

}  // namespace
}  // namespace brevant
