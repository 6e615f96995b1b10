// The Windows backend's files on the real file system: what readers refuse, what writers refuse
// to create through, who may use what the program creates, the private-folder check, the moves
// that never lose a file, the lock between processes and replacing under concurrent writers.
#include <windows.h>
// After windows.h, whose types they use.
#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>
#include <winioctl.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/state_files.h"
#include "platform/platform.h"
#include "platform/under_wine.h"
#include "platform/windows/backend.h"
#include "platform/windows/folder_acl.h"
#include "platform/windows/handle.h"
#include "platform/windows_test_child.h"

namespace brevant {
namespace {

using platform::FileKind;
using platform::windows_backend::Handle;
using platform::windows_backend::narrow;
using platform::windows_backend::widen;

platform::FileSystem& files() {
  return *platform::native().files;
}

// Wine 8 keeps no protected access lists, no owner but the user's and no links that the
// system reports as reparse points; tests of those skip there and say so.
using testing::under_wine;

std::string running_user_sid() {
  HANDLE raw = nullptr;
  ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw);
  Handle token(raw);
  std::vector<unsigned char> buffer(512);
  DWORD size = 0;
  if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(),
                             static_cast<DWORD>(buffer.size()), &size)) {
    return "";
  }
  LPWSTR text = nullptr;
  ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text);
  std::string out = narrow(text);
  ::LocalFree(text);
  return out;
}

// The security of a file: whether its access list is protected, and the SIDs (as text) of the
// entries that allow anything, with their masks.
struct Security {
  bool protected_list = false;
  bool null_list = false;
  std::vector<std::pair<std::string, ACCESS_MASK>> allowed;
  std::string owner;
};

Security security_of(const std::string& path) {
  Security out;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD error = ::GetNamedSecurityInfoW(widen(path).c_str(), SE_FILE_OBJECT,
                                        OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                        &owner, nullptr, &dacl, nullptr, &descriptor);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_SUCCESS)) << path;
  if (error != ERROR_SUCCESS) return out;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(descriptor, &control, &revision);
  out.protected_list = (control & SE_DACL_PROTECTED) != 0;
  out.null_list = dacl == nullptr;
  LPWSTR text = nullptr;
  if (owner != nullptr && ::ConvertSidToStringSidW(owner, &text)) {
    out.owner = narrow(text);
    ::LocalFree(text);
  }
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* raw = nullptr;
    ::GetAce(dacl, i, &raw);
    auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
    if (ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    if (::ConvertSidToStringSidW(&ace->SidStart, &text)) {
      out.allowed.emplace_back(narrow(text), ace->Mask);
      ::LocalFree(text);
    }
  }
  ::LocalFree(descriptor);
  return out;
}

// Replaces a file's or folder's access list with the one SDDL gives.
bool set_access_list(const std::string& path, const wchar_t* sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor,
                                                              nullptr)) {
    return false;
  }
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  ::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
  std::wstring wide = widen(path);
  DWORD error = ::SetNamedSecurityInfoW(
      wide.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      nullptr, nullptr, dacl, nullptr);
  ::LocalFree(descriptor);
  return error == ERROR_SUCCESS;
}

// Checks that the entries of a file's access list allow no one but the `trusted` accounts.
void expect_only(const std::string& path, const std::set<std::string>& trusted) {
  SCOPED_TRACE(path);
  Security security = security_of(path);
  EXPECT_FALSE(security.null_list);
  EXPECT_FALSE(security.allowed.empty());
  for (const auto& [sid, mask] : security.allowed) {
    EXPECT_TRUE(trusted.contains(sid)) << sid << " may use it (mask " << mask << ")";
  }
}

class WindowsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    wchar_t temp[MAX_PATH + 1] = {};
    ASSERT_NE(::GetTempPathW(MAX_PATH + 1, temp), 0u);
    root_ = std::filesystem::path(std::wstring(temp)) /
            (L"brevant-files-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
             std::to_wstring(counter++));
    std::filesystem::create_directories(root_);
  }
  void TearDown() override {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root_, ignored)) {
      ::SetFileAttributesW(entry.path().c_str(), FILE_ATTRIBUTE_NORMAL);
    }
    std::filesystem::remove_all(root_, ignored);
  }

  // A path under the test's folder, in UTF-8.
  std::string path(std::wstring_view name) const { return narrow((root_ / name).wstring()); }

  void make_file(const std::string& at, std::string_view bytes) {
    ASSERT_TRUE(files().write_file(at, bytes, false)) << at;
  }

  std::string content(const std::string& at) {
    auto bytes = files().read_file(at);
    return bytes ? *bytes : "<" + bytes.error() + ">";
  }

  FileKind kind(const std::string& at) {
    auto info = files().stat(at, false);
    return info ? info->kind : FileKind::other;
  }

  std::filesystem::path root_;
};

TEST_F(WindowsFiles, ReadersReadOnlyRegularFilesAndNeverWait) {
  std::string folder = path(L"folder");
  ASSERT_TRUE(files().create_directories(folder, false));
  std::string file = path(L"file");
  make_file(file, "0123456789");
  // The null device stands where a FIFO would on Linux: opening it does not wait, reading it
  // must still be refused.
  for (const std::string& refused : {folder, std::string("NUL")}) {
    SCOPED_TRACE(refused);
    auto whole = files().read_file(refused);
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error(), "is not a regular file");
    EXPECT_FALSE(files().read_range(refused, 0, 10));
    auto no_follow = files().read_file_no_follow(refused, 100, false);
    ASSERT_FALSE(no_follow);
    EXPECT_EQ(no_follow.error(), "is not a regular file");
  }
  EXPECT_EQ(files().read_range(file, 3, 4).value_or("?"), "3456");
  EXPECT_EQ(files().read_range(file, 8, 100).value_or("?"), "89");
  EXPECT_EQ(files().read_range(file, 20, 100).value_or("?"), "");

  auto missing = files().read_file_no_follow(path(L"missing"), 100, false);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  auto in_missing_folder = files().read_file_no_follow(path(L"missing\\file"), 100, false);
  ASSERT_TRUE(in_missing_folder);
  EXPECT_FALSE(in_missing_folder->has_value());
  EXPECT_FALSE(files().read_file(path(L"missing")));

  auto too_long = files().read_file_no_follow(file, 4, false);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), "is larger than 4 bytes");
  auto tail = files().read_file_no_follow(file, 4, true);
  ASSERT_TRUE(tail && tail->has_value());
  EXPECT_EQ(**tail, "6789");
}

TEST_F(WindowsFiles, WritersRefuseWhatIsNotARegularFile) {
  std::string folder = path(L"folder");
  ASSERT_TRUE(files().create_directories(folder, false));
  for (const std::string& target : {folder, std::string("NUL")}) {
    SCOPED_TRACE(target);
    EXPECT_FALSE(files().write_file(target, "x", true));
    EXPECT_FALSE(files().append_file(target, "x"));
    auto lock = files().lock_file(target);
    ASSERT_FALSE(lock);
  }
  EXPECT_EQ(kind(folder), FileKind::directory);
  auto entries = files().list_directory(folder);
  ASSERT_TRUE(entries);
  EXPECT_TRUE(entries->empty());
}

TEST_F(WindowsFiles, WritesAppendsListsAndRemovesUnderUtf8Names) {
  const std::string name = "caf\xC3\xA9-\xE3\x83\x95\xE3\x82\xA1\xE3\x82\xA4\xE3\x83\xAB.txt";
  std::string file = path(widen(name));
  ASSERT_TRUE(files().write_file(file, "a longer first text", true));
  ASSERT_TRUE(files().write_file(file, "short", false));
  ASSERT_TRUE(files().append_file(file, "+one"));
  ASSERT_TRUE(files().append_file(file, "+two"));
  EXPECT_EQ(content(file), "short+one+two");
  ASSERT_TRUE(files().create_directories(path(L"sub/deeper\\deepest"), true));

  auto entries = files().list_directory(narrow(root_.wstring()));
  ASSERT_TRUE(entries);
  std::set<std::pair<std::string, FileKind>> listed;
  for (const auto& entry : *entries) listed.emplace(entry.name, entry.kind);
  EXPECT_EQ(listed, (std::set<std::pair<std::string, FileKind>>{{name, FileKind::file},
                                                                {"sub", FileKind::directory}}));

  auto info = files().stat(file, true);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->kind, FileKind::file);
  EXPECT_EQ(info->size, 13u);
  EXPECT_TRUE(info->created.has_value());
  EXPECT_GT(info->modified, 0);
  EXPECT_FALSE(info->read_only);
  ASSERT_TRUE(files().set_read_only(file, true));
  EXPECT_TRUE(files().stat(file, true)->read_only);
  // Removing ignores the file's own read-only mark, as unlinking does on Linux.
  ASSERT_TRUE(files().remove_file(file));
  EXPECT_EQ(kind(file), FileKind::missing);
  EXPECT_EQ(kind(path(L"missing\\deeper")), FileKind::missing);

  ASSERT_TRUE(files().write_file(path(L"sub\\deeper\\f"), "x", false));
  ASSERT_TRUE(files().set_read_only(path(L"sub\\deeper\\f"), true));
  ASSERT_TRUE(files().remove_tree(path(L"sub")));
  EXPECT_EQ(kind(path(L"sub")), FileKind::missing);
  EXPECT_TRUE(files().remove_tree(path(L"sub")));  // nothing there: nothing to do
}

TEST_F(WindowsFiles, FoldersAreCreatedWholeAndAFileInTheWayIsAnError) {
  std::string nested = path(L"a\\b/c");
  ASSERT_TRUE(files().create_directories(nested, true));
  EXPECT_EQ(kind(nested), FileKind::directory);
  EXPECT_TRUE(files().create_directories(nested, true));  // already there
  // A root is never made, only walked past.
  const std::string drive = narrow(root_.wstring()).substr(0, 2);  // "C:"
  for (const std::string& root : {drive, drive + "\\"}) {
    EXPECT_TRUE(files().create_directories(root, true)) << root;
  }
  make_file(path(L"file"), "x");
  EXPECT_FALSE(files().create_directories(path(L"file"), false));
  EXPECT_FALSE(files().create_directories(path(L"file\\below"), false));
  EXPECT_EQ(content(path(L"file")), "x");

  EXPECT_TRUE(files().sync_folder(nested));
  EXPECT_FALSE(files().sync_folder(path(L"missing")));
  EXPECT_TRUE(files().sync_file(path(L"file")));
  EXPECT_FALSE(files().sync_file(path(L"missing")));
  EXPECT_FALSE(files().remove_empty_folder(path(L"a")));  // not empty
  EXPECT_TRUE(files().remove_empty_folder(nested));
  EXPECT_EQ(kind(nested), FileKind::missing);

  auto full = files().full_path(path(L"a\\b\\..\\b\\.\\x"));
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, path(L"a\\b\\x"));
}

// What this program creates is for SYSTEM, the administrators and its own user only.
TEST_F(WindowsFiles, CreatedFilesAndFoldersAreForTheirOwnerOnly) {
  const std::set<std::string> trusted = {"S-1-5-18", "S-1-5-32-544", running_user_sid()};
  std::string written = path(L"written");
  std::string appended = path(L"appended");
  std::string lock_path = path(L".lock");
  std::string folder = path(L"private\\inner");
  ASSERT_TRUE(files().write_file(written, "x", true));
  ASSERT_TRUE(files().append_file(appended, "x"));
  { ASSERT_TRUE(files().lock_file(lock_path)); }
  ASSERT_TRUE(files().create_directories(folder, true));
  for (const std::string& made : {written, appended, lock_path, path(L"private"), folder}) {
    expect_only(made, trusted);
  }
}

TEST_F(WindowsFiles, SetOwnerOnlyRestrictsAnExistingFile) {
  if (under_wine()) {
    GTEST_SKIP() << "Wine 8 leaves others' read right on an existing file whatever access list "
                    "is set";
  }
  std::string restricted = path(L"restricted");
  // A file made with the system's defaults: it inherits from the folder.
  Handle plain(::CreateFileW(widen(restricted).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(plain);
  plain.reset();
  ASSERT_TRUE(set_access_list(restricted, L"D:(A;;FA;;;WD)"));
  ASSERT_TRUE(files().set_owner_only(restricted));
  expect_only(restricted, {"S-1-5-18", "S-1-5-32-544", running_user_sid()});
  EXPECT_TRUE(security_of(restricted).protected_list);
}

TEST_F(WindowsFiles, CreatedFilesAndFoldersInheritNothing) {
  if (under_wine()) GTEST_SKIP() << "Wine 8 does not keep the protected mark of an access list";
  std::string written = path(L"written");
  std::string folder = path(L"private");
  ASSERT_TRUE(files().write_file(written, "x", true));
  ASSERT_TRUE(files().create_directories(folder, true));
  EXPECT_TRUE(security_of(written).protected_list);
  EXPECT_TRUE(security_of(folder).protected_list);
}

TEST_F(WindowsFiles, PrivateFolderCheckRefusesFoldersOthersMayWrite) {
  std::string made = path(L"made");
  ASSERT_TRUE(files().create_directories(made, true));
  make_file(path(L"file"), "x");
  std::string everyone = path(L"everyone-writes");
  std::string everyone_reads = path(L"everyone-reads");
  std::string null_list = path(L"no-list");
  for (const std::string& folder : {everyone, everyone_reads, null_list}) {
    ASSERT_TRUE(files().create_directories(folder, false));
  }
  const std::wstring user = widen(running_user_sid());
  ASSERT_TRUE(set_access_list(everyone, (L"D:(A;OICI;FA;;;" + user + L")(A;;FA;;;WD)").c_str()));
  ASSERT_TRUE(
      set_access_list(everyone_reads, (L"D:(A;OICI;FA;;;" + user + L")(A;;FR;;;WD)").c_str()));
  // No access list at all: everyone may do everything.
  std::wstring no_list = widen(null_list);
  ASSERT_EQ(::SetNamedSecurityInfoW(no_list.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, nullptr, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));

  struct Case {
    std::string folder;
    const char* error;  // nothing: accepted
  };
  const Case cases[] = {
      {path(L"missing"), nullptr},
      {path(L"file"), nullptr},  // no folder: nothing can be planted in it
      {made, nullptr},
      {everyone_reads, nullptr},
      {narrow(root_.wstring()), nullptr},  // the user's own temporary folder
      {everyone, "can be written by other users"},
      {null_list, "can be written by other users"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    Status checked = files().check_private_folder(c.folder);
    if (c.error == nullptr) {
      EXPECT_TRUE(checked) << checked.error();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), c.error);
    }
  }
}

// The rules of the private-folder check on security descriptors made in memory, which Wine
// handles like Windows: who may own the folder, which entries let others write.
TEST(WindowsPrivateFolderRules, OwnerAndEntriesDecide) {
  const std::wstring me = widen(running_user_sid());
  const std::wstring mine = L"O:" + me + L"D:(A;OICI;FA;;;" + me + L")";
  struct Case {
    std::wstring sddl;
    const char* error;  // nothing: accepted
  };
  const Case cases[] = {
      {L"O:" + me + L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + me + L")", nullptr},
      {L"O:SYD:(A;;FA;;;SY)", nullptr},
      {L"O:BAD:(A;;FA;;;BA)(A;;0x1200a9;;;BU)", nullptr},  // users may read and list
      {mine + L"(A;;FA;;;S-1-3-4)", nullptr},              // OWNER RIGHTS: the owner is trusted
      {mine + L"(A;OICIIO;FA;;;WD)", nullptr},             // applies only to what is made inside
      {mine + L"(D;;FA;;;WD)", nullptr},                   // a denial gives nothing
      {L"O:BUD:(A;;FA;;;SY)", "is owned by another user"},
      {L"O:S-1-5-21-1-2-3-1001D:(A;;FA;;;SY)", "is owned by another user"},
      {mine + L"(A;;0x2;;;BU)", "can be written by other users"},  // add a file
      {mine + L"(A;;0x4;;;BU)", "can be written by other users"},  // add a folder
      {mine + L"(A;;SD;;;AU)", "can be written by other users"},   // delete it
      {mine + L"(A;;WD;;;WD)", "can be written by other users"},   // change its list
      {mine + L"(A;;GA;;;WD)", "can be written by other users"},   // everything
      {mine + L"(A;;0x40;;;S-1-5-21-1-2-3-1001)", "can be written by other users"},
      {L"O:" + me, "can be written by other users"},  // no access list at all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(narrow(c.sddl));
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(
        c.sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr));
    platform::windows_backend::SecurityDescriptor held(descriptor);
    Status checked = platform::windows_backend::check_private_security(descriptor);
    if (c.error == nullptr) {
      EXPECT_TRUE(checked) << checked.error();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), c.error);
    }
  }

  // A present but null access list: everyone may do everything.
  PSID owner = nullptr;
  ASSERT_TRUE(::ConvertStringSidToSidW(me.c_str(), &owner));
  SECURITY_DESCRIPTOR absolute{};
  ::InitializeSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION);
  ::SetSecurityDescriptorOwner(&absolute, owner, FALSE);
  ::SetSecurityDescriptorDacl(&absolute, TRUE, nullptr, FALSE);
  Status null_list = platform::windows_backend::check_private_security(&absolute);
  ::LocalFree(owner);
  ASSERT_FALSE(null_list);
  EXPECT_EQ(null_list.error(), "can be written by other users");
}

// On Windows only the entries that apply to the folder itself count; under Wine an access list
// is kept as mode bits, which cannot tell the two apart.
TEST_F(WindowsFiles, PrivateFolderCheckWeighsOnlyWhatAppliesToTheFolder) {
  if (under_wine())
    GTEST_SKIP() << "Wine 8 keeps access lists as mode bits: no inherit-only entries";
  std::string inherit_only = path(L"inherit-only");
  std::string users = path(L"users-write");
  ASSERT_TRUE(files().create_directories(inherit_only, false));
  ASSERT_TRUE(files().create_directories(users, false));
  const std::wstring user = widen(running_user_sid());
  ASSERT_TRUE(
      set_access_list(inherit_only, (L"D:(A;OICI;FA;;;" + user + L")(A;OICIIO;FA;;;WD)").c_str()));
  ASSERT_TRUE(set_access_list(users, (L"D:(A;OICI;FA;;;" + user + L")(A;;0x4;;;BU)").c_str()));
  EXPECT_TRUE(files().check_private_folder(inherit_only));
  Status checked = files().check_private_folder(users);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), "can be written by other users");
}

// A folder a user made in advance in a place all users may write (ProgramData) belongs to
// that user: the agent running as another account must not take it.
TEST_F(WindowsFiles, PrivateFolderCheckRefusesAFolderOwnedByAnotherAccount) {
  std::string folder = path(L"planted");
  ASSERT_TRUE(files().create_directories(folder, true));
  PSID users = nullptr;
  ASSERT_TRUE(::ConvertStringSidToSidW(L"S-1-5-32-545", &users));
  std::wstring wide = widen(folder);
  DWORD error = ::SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                                        users, nullptr, nullptr, nullptr);
  ::LocalFree(users);
  if (error != ERROR_SUCCESS || security_of(folder).owner != "S-1-5-32-545") {
    GTEST_SKIP() << "the owner cannot be set to another account here ("
                 << (under_wine() ? "Wine 8 keeps every file owned by the user"
                                  : "it needs the restore privilege")
                 << ")";
  }
  Status checked = files().check_private_folder(folder);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), "is owned by another user");
}

TEST_F(WindowsFiles, MovesThatMustNotReplaceLoseNothing) {
  std::string a = path(L"a");
  std::string b = path(L"b");
  make_file(a, "first");
  make_file(b, "second");
  EXPECT_FALSE(files().rename_no_replace(a, b));
  EXPECT_FALSE(files().copy_file_exclusive(a, b));
  EXPECT_EQ(content(a), "first");
  EXPECT_EQ(content(b), "second");

  std::string c = path(L"c");
  ASSERT_TRUE(files().rename_no_replace(a, c));
  EXPECT_EQ(kind(a), FileKind::missing);
  EXPECT_EQ(content(c), "first");
  ASSERT_TRUE(files().copy_file_exclusive(c, a));
  EXPECT_EQ(content(a), "first");
  EXPECT_EQ(content(c), "first");

  // A source that cannot be read leaves nothing behind.
  std::string folder = path(L"folder");
  ASSERT_TRUE(files().create_directories(folder, false));
  EXPECT_FALSE(files().copy_file_exclusive(path(L"missing"), path(L"d")));
  EXPECT_FALSE(files().copy_file_exclusive(folder, path(L"d")));
  EXPECT_EQ(kind(path(L"d")), FileKind::missing);

  // The replacing move does replace.
  ASSERT_TRUE(files().rename(c, b));
  EXPECT_EQ(content(b), "first");
  EXPECT_EQ(kind(c), FileKind::missing);
}

TEST_F(WindowsFiles, WriteReplaceUnderEightConcurrentWriters) {
  const std::string target = path(L"state.json");
  constexpr int kWriters = 8;
  constexpr int kRounds = 25;
  std::atomic<int> failures{0};
  std::vector<std::string> first_failure(kWriters);
  {
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        const std::string bytes(1000 + w, static_cast<char>('a' + w));
        for (int round = 0; round < kRounds; ++round) {
          Status written = write_replace(target, bytes);
          if (!written) {
            if (failures++ == 0) first_failure[w] = written.error();
          }
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0) << [&] {
    std::string all;
    for (const auto& f : first_failure) all += f + "; ";
    return all;
  }();
  std::string last = content(target);
  ASSERT_GE(last.size(), 1000u);
  EXPECT_EQ(last, std::string(last.size(), last[0])) << "a torn or mixed file";
  EXPECT_EQ(last.size(), 1000u + static_cast<std::size_t>(last[0] - 'a'));
  auto entries = files().list_directory(narrow(root_.wstring()));
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u) << "temporary files were left behind";
}

// The lock taken by one process keeps another waiting until it is released. The other process
// is this test program again, running only the case below.
constexpr wchar_t kLockPathVariable[] = L"BREVANT_TEST_LOCK_PATH";
constexpr wchar_t kWaitingVariable[] = L"BREVANT_TEST_LOCK_WAITING";
constexpr wchar_t kReleasedVariable[] = L"BREVANT_TEST_LOCK_RELEASED";

std::wstring variable(const wchar_t* name) {
  wchar_t value[1024] = {};
  DWORD length = ::GetEnvironmentVariableW(name, value, 1024);
  return std::wstring(value, length < 1024 ? length : 0);
}

TEST(WindowsFilesLockChild, DISABLED_TakesTheLockOnlyOnceReleased) {
  const std::wstring lock_path = variable(kLockPathVariable);
  ASSERT_FALSE(lock_path.empty()) << "runs only as the other process of the lock test";
  Handle waiting(::OpenEventW(EVENT_MODIFY_STATE, FALSE, variable(kWaitingVariable).c_str()));
  Handle released(::OpenEventW(SYNCHRONIZE, FALSE, variable(kReleasedVariable).c_str()));
  ASSERT_TRUE(waiting && released);
  ::SetEvent(waiting.get());
  auto lock = files().lock_file(narrow(lock_path));
  ASSERT_TRUE(lock) << lock.error();
  EXPECT_EQ(::WaitForSingleObject(released.get(), 0), WAIT_OBJECT_0)
      << "the lock was granted while the other process held it";
}

// The install lock is taken without waiting: busy while another handle holds it, and refused
// when others may write the lock file (they could hold it for ever).
TEST_F(WindowsFiles, PrivateLockIsTriedAndRefusedWhenOthersMayWrite) {
  const std::string lock_path = path(L"install.lock");
  {
    auto held = files().lock_file(lock_path);
    ASSERT_TRUE(held) << held.error();
    auto busy = files().try_lock_private_file(lock_path);
    ASSERT_TRUE(busy) << busy.error();
    EXPECT_EQ(*busy, nullptr);
  }
  auto taken = files().try_lock_private_file(lock_path);
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_NE(*taken, nullptr);
  taken->reset();
  const std::wstring user = widen(running_user_sid());
  ASSERT_TRUE(set_access_list(lock_path, (L"D:(A;;FA;;;" + user + L")(A;;FA;;;WD)").c_str()));
  auto refused = files().try_lock_private_file(lock_path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "can be written by other users");
}

// A running program file can only be moved aside on Windows: the program path is then empty.
TEST_F(WindowsFiles, KeepingTheProgramFileMovesItAside) {
  const std::string program = path(L"brevant.exe");
  const std::string old = path(L"brevant-old.exe");
  ASSERT_TRUE(files().write_file(program, "running", true));
  ASSERT_TRUE(files().keep_program_file(program, old));
  EXPECT_EQ(files().stat(program, false)->kind, FileKind::missing);
  EXPECT_EQ(*files().read_file(old), "running");
}

TEST_F(WindowsFiles, LockIsExclusiveBetweenProcesses) {
  const std::string lock_path = path(L".lock");
  auto held = files().lock_file(lock_path);
  ASSERT_TRUE(held) << held.error();

  const std::wstring tag = std::to_wstring(::GetCurrentProcessId()) + L"-" +
                           std::to_wstring(reinterpret_cast<uintptr_t>(this));
  const std::wstring waiting_name = L"Local\\brevant-lock-waiting-" + tag;
  const std::wstring released_name = L"Local\\brevant-lock-released-" + tag;
  Handle waiting(::CreateEventW(nullptr, TRUE, FALSE, waiting_name.c_str()));
  Handle released(::CreateEventW(nullptr, TRUE, FALSE, released_name.c_str()));
  ASSERT_TRUE(waiting && released);
  ::SetEnvironmentVariableW(kLockPathVariable, widen(lock_path).c_str());
  ::SetEnvironmentVariableW(kWaitingVariable, waiting_name.c_str());
  ::SetEnvironmentVariableW(kReleasedVariable, released_name.c_str());

  wchar_t program[MAX_PATH] = {};
  ASSERT_NE(::GetModuleFileNameW(nullptr, program, MAX_PATH), 0u);
  std::wstring command =
      L"\"" + std::wstring(program) +
      L"\" --gtest_also_run_disabled_tests "
      L"--gtest_filter=WindowsFilesLockChild.DISABLED_TakesTheLockOnlyOnceReleased";
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  Handle null_device(::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   &inheritable, OPEN_EXISTING, 0, nullptr));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = null_device.get();
  startup.hStdError = null_device.get();
  PROCESS_INFORMATION started{};
  ASSERT_TRUE(::CreateProcessW(program, command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                               nullptr, nullptr, &startup, &started));
  Handle child(started.hProcess);
  Handle child_thread(started.hThread);
  for (const wchar_t* name : {kLockPathVariable, kWaitingVariable, kReleasedVariable}) {
    ::SetEnvironmentVariableW(name, nullptr);
  }

  ASSERT_EQ(::WaitForSingleObject(waiting.get(), 60000), WAIT_OBJECT_0);
  EXPECT_EQ(::WaitForSingleObject(child.get(), 300), static_cast<DWORD>(WAIT_TIMEOUT))
      << "the other process did not wait for the lock";
  ::SetEvent(released.get());
  held->reset();
  ASSERT_EQ(::WaitForSingleObject(child.get(), 60000), WAIT_OBJECT_0);
  DWORD exit_code = 1;
  ::GetExitCodeProcess(child.get(), &exit_code);
  EXPECT_EQ(exit_code, 0u);
}

// Quarantine and put-back act through folders held open: while they are held, neither they nor
// a folder above them can be renamed away (to put a junction in their place), and the moves
// through them never replace anything.
TEST_F(WindowsFiles, HeldFoldersCannotBeSwappedAndMovesGoThroughThem) {
  std::string user = path(L"user\\Temp");
  ASSERT_TRUE(files().create_directories(user, false));
  make_file(path(L"user\\Temp\\a.exe"), "user's");
  std::string quarantine = path(L"q");
  ASSERT_TRUE(files().create_directories(quarantine, false));
  make_file(path(L"q\\taken"), "other");
  {
    auto from = files().open_folder(user, platform::FolderWay::no_links);
    ASSERT_TRUE(from) << from.error();
    auto to = files().open_folder(quarantine, platform::FolderWay::own);
    ASSERT_TRUE(to) << to.error();
    EXPECT_FALSE(::MoveFileExW(widen(user).c_str(), widen(path(L"user\\Away")).c_str(), 0));
    EXPECT_FALSE(::MoveFileExW(widen(path(L"user")).c_str(), widen(path(L"user2")).c_str(), 0));

    EXPECT_EQ((*from)->entry("a.exe")->kind, FileKind::file);
    EXPECT_EQ((*from)->entry("none")->kind, FileKind::missing);
    EXPECT_FALSE(files().rename_entry(**from, "a.exe", **to, "taken"));
    ASSERT_TRUE(files().rename_entry(**from, "a.exe", **to, "00-a.exe"));
    EXPECT_EQ(content(path(L"q\\00-a.exe")), "user's");
    EXPECT_EQ(content(path(L"q\\taken")), "other");

    {
      auto kept = files().open_entry(**to, "00-a.exe");
      ASSERT_TRUE(kept) << kept.error();
      ASSERT_TRUE(files().set_open_permissions(**kept, 0444));
      EXPECT_TRUE(files().stat(path(L"q\\00-a.exe"), false)->read_only);
      auto copy = files().new_entry(**from, "back.exe");
      ASSERT_TRUE(copy) << copy.error();
      ASSERT_TRUE(files().copy_content(**kept, **copy));
      ASSERT_TRUE(files().set_open_permissions(**copy, 0444));
      ASSERT_TRUE(files().sync_entry(**copy));
      ASSERT_TRUE(files().name_entry(**copy));
      EXPECT_EQ(content(path(L"user\\Temp\\back.exe")), "user's");
      EXPECT_TRUE(files().stat(path(L"user\\Temp\\back.exe"), false)->read_only);
      auto again = files().new_entry(**from, "back.exe");
      ASSERT_TRUE(again) << again.error();
      EXPECT_FALSE(files().name_entry(**again));
      EXPECT_TRUE(files().discard_entry(**again));
    }
    ASSERT_TRUE(files().remove_entry(**to, "00-a.exe"));  // read-only as it is
    EXPECT_EQ(kind(path(L"q\\00-a.exe")), FileKind::missing);
    EXPECT_FALSE(files().remove_entry(**to, "..\\user\\Temp\\back.exe"));
  }
  EXPECT_TRUE(::MoveFileExW(widen(user).c_str(), widen(path(L"user\\Away")).c_str(), 0));
}

TEST_F(WindowsFiles, APutBackMakesMissingFoldersOnlyWhenAsked) {
  std::string deeper = path(L"new\\deeper");
  auto refused = files().open_folder(deeper, platform::FolderWay::no_links);
  EXPECT_FALSE(refused);
  EXPECT_EQ(kind(path(L"new")), FileKind::missing);
  auto made = files().open_folder(deeper, platform::FolderWay::no_links_make);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(kind(deeper), FileKind::directory);
  EXPECT_EQ((*made)->path(), deeper);
}

// A name is taken as it is written below a held folder, but a path joined from it is read the
// Win32 way (a trailing dot or space dropped, "CON" a device, "a:b" a stream of "a"): names whose
// two readings differ are refused, and what they would have reached is left alone.
TEST_F(WindowsFiles, HeldFoldersRefuseNamesAPathReadsOtherwise) {
  std::string user = path(L"user");
  ASSERT_TRUE(files().create_directories(user, false));
  make_file(path(L"user\\a.exe"), "user's");
  make_file(path(L"user\\trail"), "plain");
  // A name with a trailing dot exists only where it was made without the Win32 reading.
  std::wstring dotted = L"\\\\?\\" + widen(path(L"user\\trail."));
  Handle made(::CreateFileW(dotted.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(made);
  made.reset();
  std::string quarantine = path(L"q");
  ASSERT_TRUE(files().create_directories(quarantine, false));

  auto from = files().open_folder(user, platform::FolderWay::no_links);
  ASSERT_TRUE(from) << from.error();
  auto to = files().open_folder(quarantine, platform::FolderWay::own);
  ASSERT_TRUE(to) << to.error();
  for (const char* name : {"CON", "nul.txt", "Aux", "prn .log", "COM1", "lpt9.txt", "com\xC2\xB9",
                           "trail.", "trail ", "a.exe:hidden", "a.exe::$DATA"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE((*from)->entry(name));
    EXPECT_FALSE(files().open_entry(**from, name));
    EXPECT_FALSE(files().new_entry(**to, name));
    EXPECT_FALSE(files().rename_entry(**from, "a.exe", **to, name));
    EXPECT_FALSE(files().rename_entry(**from, name, **to, "00-a.exe"));
    EXPECT_FALSE(files().remove_entry(**from, name));
    EXPECT_FALSE(files().open_child_folder(**from, name, true));
    EXPECT_FALSE(
        files().open_folder(user + "\\" + name + "\\below", platform::FolderWay::no_links_make));
  }
  EXPECT_EQ(content(path(L"user\\a.exe")), "user's");
  EXPECT_EQ(content(path(L"user\\trail")), "plain");
  EXPECT_FALSE(files().stat(path(L"user\\trail"), false)->read_only);
  auto left = (*to)->list();
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
  auto user_entries = (*from)->list();
  ASSERT_TRUE(user_entries);
  std::set<std::string> names;
  for (const auto& entry : *user_entries) names.insert(entry.name);
  EXPECT_EQ(names, (std::set<std::string>{"a.exe", "trail", "trail."}));
  // Only a verbatim path removes it: the folder's clean-up reads names the Win32 way.
  EXPECT_TRUE(::DeleteFileW(dotted.c_str()));
}

// An owner the system did not set is a failure, never passed over: either the file has the
// owner asked for afterwards, or the change says it failed. The owner a file has already is set
// again without any privilege.
TEST_F(WindowsFiles, AnOwnerThatWasNotSetIsAFailure) {
  std::string folder = path(L"owned");
  ASSERT_TRUE(files().create_directories(folder, false));
  make_file(path(L"owned\\file"), "x");
  auto held = files().open_folder(folder, platform::FolderWay::no_links);
  ASSERT_TRUE(held) << held.error();
  auto file = files().open_entry(**held, "file");
  ASSERT_TRUE(file) << file.error();
  auto before = (*file)->facts();
  ASSERT_TRUE(before) << before.error();
  EXPECT_EQ(before->owner, files().own_owner());

  Status other = files().set_open_owner(**file, "S-1-5-32-545", before->group);
  auto after = (*file)->facts();
  ASSERT_TRUE(after) << after.error();
  if (other) {
    EXPECT_EQ(after->owner, "S-1-5-32-545");
  } else {
    EXPECT_EQ(after->owner, before->owner) << other.error();
  }
  EXPECT_FALSE(files().set_open_owner(**file, "not an account", before->group));

  auto mine = files().open_entry(**held, "file");
  ASSERT_TRUE(mine) << mine.error();
  auto now = (*mine)->facts();
  ASSERT_TRUE(now);
  Status same = files().set_open_owner(**mine, now->owner, now->group);
  EXPECT_TRUE(same) << same.error();
}

// What an opened file is comes from its handle: a file swapped in under its name since it was
// opened is another file, a second name of it is the same file, and a move by name takes what
// the name holds at that moment, which the caller then compares.
TEST_F(WindowsFiles, OpenedFilesKnowThemselvesAcrossASwap) {
  std::string user = path(L"user");
  ASSERT_TRUE(files().create_directories(user, false));
  make_file(path(L"user\\a.exe"), "checked");
  make_file(path(L"user\\b.exe"), "swapped in");
  std::string quarantine = path(L"q");
  ASSERT_TRUE(files().create_directories(quarantine, false));
  auto from = files().open_folder(user, platform::FolderWay::no_links);
  auto to = files().open_folder(quarantine, platform::FolderWay::own);
  ASSERT_TRUE(from && to);

  auto checked = files().open_entry(**from, "a.exe");
  ASSERT_TRUE(checked) << checked.error();
  auto facts = (*checked)->facts();
  ASSERT_TRUE(facts) << facts.error();
  EXPECT_EQ(facts->kind, FileKind::file);
  EXPECT_EQ(facts->links, 1u);
  EXPECT_EQ(facts->size, 7u);
  EXPECT_EQ(facts->permissions, 0666u);
  EXPECT_FALSE(facts->group.empty());

  ASSERT_TRUE(::CreateHardLinkW(widen(path(L"user\\second.exe")).c_str(),
                                widen(path(L"user\\a.exe")).c_str(), nullptr));
  auto second = files().open_entry(**from, "second.exe");
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE((*second)->facts()->same_file(*facts));
  EXPECT_EQ((*second)->facts()->links, 2u);
  EXPECT_EQ((*checked)->facts()->links, 2u);

  // The swap: the checked file goes aside and another takes its name.
  ASSERT_TRUE(::MoveFileExW(widen(path(L"user\\a.exe")).c_str(),
                            widen(path(L"user\\aside.exe")).c_str(), 0));
  ASSERT_TRUE(
      ::MoveFileExW(widen(path(L"user\\b.exe")).c_str(), widen(path(L"user\\a.exe")).c_str(), 0));
  ASSERT_TRUE(files().rename_entry(**from, "a.exe", **to, "00-a.exe"));
  auto arrived = files().open_entry(**to, "00-a.exe");
  ASSERT_TRUE(arrived) << arrived.error();
  EXPECT_FALSE((*arrived)->facts()->same_file(*facts));
  EXPECT_EQ(files().read_entry(**arrived, 0, 100).value_or("?"), "swapped in");
  // The held file is still the checked one, under whatever name it has now.
  auto held_now = (*checked)->facts();
  ASSERT_TRUE(held_now) << held_now.error();
  // Wine 8 reads the volume of a file renamed while open as 0; its file ID stays.
  EXPECT_EQ(held_now->file_id, facts->file_id);
  if (!under_wine()) {
    EXPECT_TRUE(held_now->same_file(*facts));
  }
  EXPECT_EQ(files().read_entry(**checked, 0, 100).value_or("?"), "checked");
  EXPECT_EQ(files().read_entry(**checked, 3, 2).value_or("?"), "ck");

  // Only regular files are opened, and never through a link.
  EXPECT_FALSE(files().open_entry(**to, "missing"));
  ASSERT_TRUE(files().create_directories(path(L"user\\folder"), false));
  EXPECT_FALSE(files().open_entry(**from, "folder"));
}

// The folders under the state folder are reached by name below the held one, made for the
// agent alone, and checked like the state folder; a held folder names its real path.
TEST_F(WindowsFiles, ChildFoldersAreReachedBelowAHeldFolderAndChecked) {
  std::string state = path(L"state");
  ASSERT_TRUE(files().create_directories(state, true));
  auto held = files().open_folder(state, platform::FolderWay::own);
  ASSERT_TRUE(held) << held.error();
  EXPECT_FALSE(files().open_child_folder(**held, "quarantine", false));
  auto made = files().open_child_folder(**held, "quarantine", true);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(kind(path(L"state\\quarantine")), FileKind::directory);
  EXPECT_TRUE(files().check_private(**made));
  auto again = files().open_child_folder(**held, "quarantine", true);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE((*again)->facts()->same_file(*(*made)->facts()));
  EXPECT_EQ((*made)->facts()->kind, FileKind::directory);
  EXPECT_EQ((*made)->facts()->owner, files().own_owner());
  // Held, it cannot be renamed away.
  EXPECT_FALSE(::MoveFileExW(widen(path(L"state\\quarantine")).c_str(),
                             widen(path(L"state\\moved")).c_str(), 0));

  auto real = (*made)->real_path();
  ASSERT_TRUE(real) << real.error();
  // The temporary folder may be named in short (8.3) form; the real path names it in full.
  std::wstring expected(32768, L'\0');
  expected.resize(::GetLongPathNameW(widen(path(L"state\\quarantine")).c_str(), expected.data(),
                                     static_cast<DWORD>(expected.size())));
  EXPECT_EQ(::CompareStringOrdinal(widen(*real).c_str(), -1, expected.c_str(), -1, TRUE),
            CSTR_EQUAL)
      << *real << " is not " << narrow(expected);

  std::string open_to_all = path(L"state\\open");
  ASSERT_TRUE(files().create_directories(open_to_all, false));
  const std::wstring user = widen(running_user_sid());
  ASSERT_TRUE(set_access_list(open_to_all, (L"D:(A;OICI;FA;;;" + user + L")(A;;FA;;;WD)").c_str()));
  auto open_folder = files().open_child_folder(**held, "open", false);
  ASSERT_TRUE(open_folder) << open_folder.error();
  Status checked = files().check_private(**open_folder);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), "can be written by other users");

  make_file(path(L"state\\file"), "x");
  EXPECT_FALSE(files().open_child_folder(**held, "file", false));
  EXPECT_FALSE(files().open_child_folder(**held, "file", true));
}

// A copy across volumes never bears its final name while it is partial: ended at any moment (a
// crash is a process ended at once), it leaves either nothing there or the whole file.
TEST_F(WindowsFiles, ACopyEndedMidwayNeverLeavesAPartFileUnderItsName) {
  constexpr std::uintmax_t kSize = std::uintmax_t{48} << 20;
  std::string source = path(L"source");
  std::string target = path(L"target");
  ASSERT_TRUE(files().create_directories(source, false));
  ASSERT_TRUE(files().create_directories(target, false));
  make_file(path(L"source\\big.bin"), std::string(kSize, 'b'));

  testing::DirectChild child(L"\"" + testing::own_program() + L"\" " + widen(testing::kChildFlag) +
                             L" copy-entry \"" + widen(source) + L"\" big.bin \"" + widen(target) +
                             L"\" copy.bin");
  ASSERT_NE(child.process(), nullptr);
  // Watched until a part shows (then the copy is ended) or the copy ends by itself.
  bool saw_part = false;
  std::uintmax_t named_size = kSize;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!saw_part && named_size == kSize && !child.ends_within(0) &&
         std::chrono::steady_clock::now() < deadline) {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(root_ / L"target", ignored)) {
      std::wstring name = entry.path().filename().wstring();
      if (name == L"copy.bin") {
        std::uintmax_t size = std::filesystem::file_size(entry.path(), ignored);
        if (!ignored) named_size = size;
      } else if (name.ends_with(L".tmp")) {
        saw_part = true;
      }
    }
  }
  ::TerminateProcess(child.process(), 1);
  EXPECT_EQ(named_size, kSize) << "a part bore the final name";
  ASSERT_TRUE(child.ends_within(30000));
  auto left = files().list_directory(target);
  ASSERT_TRUE(left);
  for (const auto& entry : *left) {
    EXPECT_EQ(entry.name, "copy.bin") << "the part was left behind";
    EXPECT_EQ(files().stat(target + "\\" + entry.name, false)->size, kSize);
  }
  EXPECT_EQ(content(path(L"source\\big.bin")).size(), kSize);
}

// Links: where the system can make them, a link in a file's place is never read, written or
// locked through, and removing a tree never enters a linked folder.
class WindowsFileLinks : public WindowsFiles {
 protected:
  // A symbolic link to a file, or a reason why none can be made here.
  std::optional<std::string> make_file_link(const std::string& link, const std::string& target) {
    constexpr DWORD kUnprivileged = 0x2;  // allowed in developer mode
    if (!::CreateSymbolicLinkW(widen(link).c_str(), widen(target).c_str(), kUnprivileged) &&
        !::CreateSymbolicLinkW(widen(link).c_str(), widen(target).c_str(), 0)) {
      return "symbolic links need a privilege this account lacks: " +
             platform::windows_backend::last_os_error();
    }
    if (kind(link) != FileKind::symlink) {
      return under_wine() ? "Wine 8 makes links the system does not report as reparse points"
                          : "the file system does not keep symbolic links";
    }
    return std::nullopt;
  }
};

TEST_F(WindowsFileLinks, NothingIsReadWrittenOrLockedThroughALink) {
  std::string target = path(L"target");
  make_file(target, "secret");
  std::string link = path(L"link");
  std::string dangling = path(L"dangling");
  std::string nowhere = path(L"nowhere");
  if (auto why = make_file_link(link, target)) GTEST_SKIP() << *why;
  ASSERT_FALSE(make_file_link(dangling, nowhere));

  auto read = files().read_file_no_follow(link, 100, false);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "is a symbolic link");
  EXPECT_EQ(files().read_file(link).value_or("?"), "secret");  // the following reader follows
  for (const std::string& at : {link, dangling}) {
    SCOPED_TRACE(at);
    EXPECT_FALSE(files().write_file(at, "planted", true));
    EXPECT_FALSE(files().append_file(at, "planted"));
    EXPECT_FALSE(files().lock_file(at));
    EXPECT_FALSE(files().copy_file_exclusive(target, at));
    EXPECT_EQ(kind(at), FileKind::symlink);
  }
  EXPECT_EQ(content(target), "secret");
  EXPECT_EQ(kind(nowhere), FileKind::missing);
  EXPECT_EQ(files().stat(link, true)->kind, FileKind::file);
  EXPECT_EQ(files().read_link(link).value_or("?"), target);

  // Replacing a link replaces the link, not what it points to.
  std::string replacement = path(L"replacement");
  make_file(replacement, "new");
  ASSERT_TRUE(files().rename(replacement, link));
  EXPECT_EQ(kind(link), FileKind::file);
  EXPECT_EQ(content(target), "secret");
}

TEST_F(WindowsFileLinks, RemovingATreeLeavesWhatALinkedFolderHolds) {
  std::string outside = path(L"outside");
  ASSERT_TRUE(files().create_directories(outside, false));
  make_file(path(L"outside\\kept"), "kept");
  std::string tree = path(L"tree");
  ASSERT_TRUE(files().create_directories(tree, false));
  std::string link = path(L"tree\\linked");
  if (!::CreateSymbolicLinkW(widen(link).c_str(), widen(outside).c_str(),
                             SYMBOLIC_LINK_FLAG_DIRECTORY | 0x2) ||
      kind(link) != FileKind::symlink) {
    GTEST_SKIP() << (under_wine() ? "Wine 8 makes links the system does not report as reparse "
                                    "points"
                                  : "symbolic links need a privilege this account lacks");
  }
  auto entries = files().list_directory(tree);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].kind, FileKind::symlink);
  ASSERT_TRUE(files().remove_tree(tree));
  EXPECT_EQ(kind(tree), FileKind::missing);
  EXPECT_EQ(content(path(L"outside\\kept")), "kept");
}

}  // namespace
}  // namespace brevant
