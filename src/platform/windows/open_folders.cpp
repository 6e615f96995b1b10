// Folders held open by handle: each folder from the drive's root down is opened without following
// a reparse point (FILE_FLAG_OPEN_REPARSE_POINT), refused when it is one, and kept open without
// delete sharing, so that none of them can be renamed, removed or swapped for a junction while the
// handles last. Files in them are then opened the same way and moved through their own handle.
#include "platform/open_folders.h"

#include <aclapi.h>
#include <windows.h>

#include <cstring>
#include <vector>

#include "platform/filetime.h"
#include "platform/windows/backend.h"
#include "platform/windows/folder_acl.h"
#include "platform/windows/handle.h"

namespace brevant::platform::windows_backend {
namespace {

// Others may read and write in a held folder, but not rename or remove it (nor a folder above).
constexpr DWORD kShareNoDelete = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD kFolderAccess = FILE_READ_ATTRIBUTES | FILE_TRAVERSE | READ_CONTROL;
constexpr std::size_t kCopyChunk = 1 << 20;

std::unexpected<std::string> os_failure() {
  return fail(last_os_error());
}

class WindowsOpenFolder final : public OpenFolder {
 public:
  WindowsOpenFolder(std::string path, std::wstring full, std::vector<Handle> chain)
      : path_(std::move(path)), full_(std::move(full)), chain_(std::move(chain)) {}

  const std::string& path() const override { return path_; }
  // The folder's full path: it names this very folder while the chain is held.
  std::wstring child(const std::string& name) const { return full_ + L"\\" + widen(name); }

  Result<FileInfo> entry(const std::string& name) override;
  Result<std::vector<DirEntry>> list() override { return files().list_directory(narrow(full_)); }
  Result<EntryFacts> facts() override { return fail("not yet on Windows"); }
  Result<std::string> real_path() override { return fail("not yet on Windows"); }

 private:
  std::string path_;
  std::wstring full_;
  std::vector<Handle> chain_;  // from the root down; the last is the folder itself
};

// A single component that stays inside its folder (no stream, no "." or "..").
Status check_name(const std::string& name) {
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of("\\/:") != std::string::npos) {
    return fail("\"" + name + "\" is not a file name");
  }
  return {};
}

Result<WindowsOpenFolder*> own_kind(OpenFolder& folder) {
  auto* windows_folder = dynamic_cast<WindowsOpenFolder*>(&folder);
  if (windows_folder == nullptr) return fail("the folder was not opened by this system's backend");
  return windows_folder;
}

Result<BY_HANDLE_FILE_INFORMATION> info_of(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle, &info)) return os_failure();
  return info;
}

// Opens a folder itself, never what a reparse point in its place stands for.
Result<Handle> open_folder_handle(const std::wstring& path, const std::string& shown) {
  Handle folder(::CreateFileW(path.c_str(), kFolderAccess, kShareNoDelete, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!folder) return fail(shown + ": " + last_os_error());
  auto info = info_of(folder.get());
  if (!info) return fail(info.error());
  if ((info->dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
      (info->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return fail(shown + " is a link or not a folder");
  }
  return folder;
}

// Gives `to` the owner, group and access list of `from`.
Status copy_security(HANDLE from, HANDLE to) {
  PSID owner = nullptr;
  PSID group = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  SECURITY_INFORMATION what =
      OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  DWORD error = ::GetSecurityInfo(from, SE_FILE_OBJECT, what, &owner, &group, &dacl, nullptr, &raw);
  if (error != ERROR_SUCCESS) return fail(os_error_text(error));
  SecurityDescriptor descriptor(raw);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!::GetSecurityDescriptorControl(raw, &control, &revision)) return os_failure();
  what |= (control & SE_DACL_PROTECTED) != 0 ? PROTECTED_DACL_SECURITY_INFORMATION
                                             : UNPROTECTED_DACL_SECURITY_INFORMATION;
  error = ::SetSecurityInfo(to, SE_FILE_OBJECT, what, owner, group, dacl, nullptr);
  if (error != ERROR_SUCCESS) return fail(os_error_text(error));
  return {};
}

// Makes a missing folder with the owner and access list of the folder above it, and opens it.
Result<Handle> make_folder_like(HANDLE above, const std::wstring& path, const std::string& shown) {
  if (!::CreateDirectoryW(path.c_str(), nullptr)) {
    if (::GetLastError() == ERROR_ALREADY_EXISTS) return open_folder_handle(path, shown);
    return fail(shown + ": " + last_os_error());
  }
  Handle made(::CreateFileW(path.c_str(), kFolderAccess | WRITE_DAC | WRITE_OWNER, kShareNoDelete,
                            nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!made) return fail(shown + ": " + last_os_error());
  if (Status secured = copy_security(above, made.get()); !secured) return fail(secured.error());
  return open_folder_handle(path, shown);
}

// The length of the drive's root in a full path ("C:\", "\\?\C:\", "\\server\share\"); 0 when
// the path has none of these forms.
std::size_t drive_root_length(std::wstring_view full) {
  std::size_t at = full.starts_with(L"\\\\?\\") ? 4 : 0;
  if (full.size() >= at + 3 && full[at + 1] == L':' && full[at + 2] == L'\\') return at + 3;
  if (at != 0 || !full.starts_with(L"\\\\")) return 0;
  std::size_t server = full.find(L'\\', 2);
  if (server == std::wstring_view::npos) return 0;
  std::size_t share = full.find(L'\\', server + 1);
  return share == std::wstring_view::npos ? 0 : share + 1;
}

// A file in a held folder, opened itself (a reparse point is refused) with `access`.
Result<Handle> open_file_in(WindowsOpenFolder& folder, const std::string& name, DWORD access) {
  if (Status named = check_name(name); !named) return fail(named.error());
  Handle file(::CreateFileW(folder.child(name).c_str(), access | FILE_READ_ATTRIBUTES, kShareAll,
                            nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file) return os_failure();
  auto info = info_of(file.get());
  if (!info) return fail(info.error());
  if ((info->dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return fail(name + " is a link");
  }
  if ((info->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return fail(name + " is not a regular file");
  }
  return file;
}

Status set_attributes(HANDLE file, DWORD attributes) {
  FILE_BASIC_INFO basic{};  // times of 0 stay as they are
  basic.FileAttributes = attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
  if (!::SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic)) {
    return os_failure();
  }
  return {};
}

Status copy_content(HANDLE from, HANDLE to) {
  std::vector<char> buffer(kCopyChunk);
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(from, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
      return os_failure();
    }
    if (got == 0) return {};
    for (DWORD done = 0; done < got;) {
      DWORD wrote = 0;
      if (!::WriteFile(to, buffer.data() + done, got - done, &wrote, nullptr)) return os_failure();
      done += wrote;
    }
  }
}

// Marks the file for deletion through its handle (taking away a read-only mark first); it goes
// when the handle closes.
Status delete_through(HANDLE file, DWORD attributes) {
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    if (Status cleared = set_attributes(file, attributes & ~FILE_ATTRIBUTE_READONLY); !cleared) {
      return cleared;
    }
  }
  FILE_DISPOSITION_INFO remove{TRUE};
  if (::SetFileInformationByHandle(file, FileDispositionInfo, &remove, sizeof remove)) return {};
  Status failed = os_failure();
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) (void)set_attributes(file, attributes);
  return failed;
}

}  // namespace

Result<FileInfo> WindowsOpenFolder::entry(const std::string& name) {
  if (Status named = check_name(name); !named) return fail(named.error());
  return files().stat(narrow(child(name)), false);
}

}  // namespace brevant::platform::windows_backend

// What the seam's header declares, for this backend.
namespace brevant::platform {
using namespace windows_backend;

Result<std::unique_ptr<OpenFolder>> open_folder_at(const std::string& path, FolderWay way) {
  auto full = windows_backend::files().full_path(path);
  if (!full) return fail(full.error());
  std::wstring wide = widen(*full);
  while (wide.size() > 3 && wide.back() == L'\\') wide.pop_back();
  std::vector<Handle> chain;
  if (way == FolderWay::own) {
    Handle folder(::CreateFileW(wide.c_str(), kFolderAccess, kShareNoDelete, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!folder) return fail(path + ": " + last_os_error());
    chain.push_back(std::move(folder));
    return std::make_unique<WindowsOpenFolder>(path, wide, std::move(chain));
  }
  std::size_t root = drive_root_length(wide);
  if (root == 0) return fail(path + " is not a path on a drive");
  auto opened = open_folder_handle(wide.substr(0, root), narrow(wide.substr(0, root)));
  if (!opened) return fail(opened.error());
  chain.push_back(std::move(*opened));
  for (std::size_t at = root; at < wide.size();) {
    std::size_t end = wide.find(L'\\', at);
    if (end == std::wstring::npos) end = wide.size();
    std::wstring prefix = wide.substr(0, end);
    at = end + 1;
    std::string shown = narrow(prefix);
    auto next = open_folder_handle(prefix, shown);
    DWORD attributes = ::GetFileAttributesW(prefix.c_str());
    if (!next && attributes == INVALID_FILE_ATTRIBUTES && way == FolderWay::no_links_make) {
      next = make_folder_like(chain.back().get(), prefix, shown);
    }
    if (!next) return fail(next.error());
    chain.push_back(std::move(*next));
  }
  return std::make_unique<WindowsOpenFolder>(path, wide, std::move(chain));
}

Status rename_between(OpenFolder& from, const std::string& name, OpenFolder& to,
                      const std::string& to_name) {
  auto source = own_kind(from);
  auto target = own_kind(to);
  if (!source || !target) return fail(source ? target.error() : source.error());
  if (Status named = check_name(to_name); !named) return named;
  auto file = open_file_in(**source, name, DELETE | SYNCHRONIZE);
  if (!file) return fail(file.error());
  // Renamed through the handle of the file that was checked, never replacing anything there.
  std::wstring destination = (*target)->child(to_name);
  std::size_t bytes = sizeof(FILE_RENAME_INFO) + destination.size() * sizeof(wchar_t);
  std::vector<unsigned char> buffer(bytes, 0);
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  rename->ReplaceIfExists = FALSE;
  rename->RootDirectory = nullptr;
  rename->FileNameLength = static_cast<DWORD>(destination.size() * sizeof(wchar_t));
  std::memcpy(rename->FileName, destination.data(), destination.size() * sizeof(wchar_t));
  if (!::SetFileInformationByHandle(file->get(), FileRenameInfo, rename,
                                    static_cast<DWORD>(bytes))) {
    return os_failure();
  }
  return {};
}

Status copy_between(OpenFolder& from, const std::string& name, OpenFolder& to,
                    const std::string& to_name) {
  auto source_folder = own_kind(from);
  auto target_folder = own_kind(to);
  if (!source_folder || !target_folder) {
    return fail(source_folder ? target_folder.error() : source_folder.error());
  }
  if (Status named = check_name(to_name); !named) return named;
  auto source = open_file_in(**source_folder, name, GENERIC_READ | READ_CONTROL);
  if (!source) return fail(source.error());
  auto attributes = info_of(source->get());
  if (!attributes) return fail(attributes.error());
  Handle target(::CreateFileW(
      (*target_folder)->child(to_name).c_str(), GENERIC_WRITE | WRITE_DAC | WRITE_OWNER | DELETE, 0,
      nullptr, CREATE_NEW,
      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_WRITE_THROUGH, nullptr));
  if (!target) return os_failure();
  Status copied = copy_content(source->get(), target.get());
  if (copied) copied = copy_security(source->get(), target.get());
  if (copied && !::FlushFileBuffers(target.get())) copied = os_failure();
  if (copied) copied = set_attributes(target.get(), attributes->dwFileAttributes);
  if (!copied) {
    (void)delete_through(target.get(), 0);  // only this call created it
    return copied;
  }
  return {};
}

Status remove_in(OpenFolder& folder, const std::string& name) {
  auto opened = own_kind(folder);
  if (!opened) return fail(opened.error());
  auto file = open_file_in(**opened, name, DELETE | FILE_WRITE_ATTRIBUTES);
  if (!file) return fail(file.error());
  auto info = info_of(file->get());
  if (!info) return fail(info.error());
  return delete_through(file->get(), info->dwFileAttributes);
}

Status set_permissions_in(OpenFolder& folder, const std::string& name, uint32_t bits) {
  auto opened = own_kind(folder);
  if (!opened) return fail(opened.error());
  auto file = open_file_in(**opened, name, FILE_WRITE_ATTRIBUTES);
  if (!file) return fail(file.error());
  auto info = info_of(file->get());
  if (!info) return fail(info.error());
  DWORD attributes = info->dwFileAttributes;
  attributes = (bits & 0200) == 0 ? (attributes | FILE_ATTRIBUTE_READONLY)
                                  : (attributes & ~FILE_ATTRIBUTE_READONLY);
  return set_attributes(file->get(), attributes);
}

// Not built on Windows yet.
Result<std::unique_ptr<OpenFolder>> open_child_in(OpenFolder&, const std::string&, bool) {
  return fail("not yet on Windows");
}
Status check_private_in(OpenFolder&) {
  return fail("not yet on Windows");
}
std::string running_owner() {
  return {};
}
Result<std::unique_ptr<OpenEntry>> open_entry_in(OpenFolder&, const std::string&) {
  return fail("not yet on Windows");
}
Status set_permissions_of(OpenEntry&, uint32_t) {
  return fail("not yet on Windows");
}
Status set_owner_of(OpenEntry&, const std::string&, const std::string&) {
  return fail("not yet on Windows");
}
Result<std::unique_ptr<OpenEntry>> new_entry_in(OpenFolder&, const std::string&) {
  return fail("not yet on Windows");
}
Result<std::string> read_entry_of(OpenEntry&, uint64_t, std::size_t) {
  return fail("not yet on Windows");
}
Status copy_content_of(OpenEntry&, OpenEntry&) {
  return fail("not yet on Windows");
}
Status sync_entry_of(OpenEntry&) {
  return fail("not yet on Windows");
}
Status name_entry_of(OpenEntry&) {
  return fail("not yet on Windows");
}
Status discard_entry_of(OpenEntry&) {
  return fail("not yet on Windows");
}

}  // namespace brevant::platform
