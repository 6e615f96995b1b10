// Folders held open by handle: the drive's root is opened, then each folder below it by its single
// name relative to the handle of the one above (never a path joined as text), without following
// a reparse point, refused when it is one, and kept open without delete sharing, so that none of
// them can be renamed, removed or swapped for a junction while the handles last. Files in them
// are opened the same way and moved, changed and removed through their own handle.
#include "platform/open_folders.h"

#include <aclapi.h>
#include <windows.h>
#include <winternl.h>

#include <vector>

#include "platform/windows/backend.h"
#include "platform/windows/file_info.h"
#include "platform/windows/file_names.h"
#include "platform/windows/folder_acl.h"
#include "platform/windows/handle.h"
#include "platform/windows/owner_change.h"
#include "platform/windows/relative_files.h"

namespace brevant::platform::windows_backend {
namespace {

// Others may read and write in a held folder, but not rename or remove it (nor a folder above).
constexpr DWORD kShareNoDelete = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD kFolderAccess = FILE_READ_ATTRIBUTES | FILE_TRAVERSE | READ_CONTROL;
// The held folder itself is also listed.
constexpr DWORD kHeldFolderAccess = kFolderAccess | FILE_LIST_DIRECTORY;
// An entry itself, never what a reparse point in its place stands for; with the privileges an
// administrator's backup and restore rights give, where the token has them switched on.
constexpr ULONG kItself = FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT;
constexpr std::size_t kCopyChunk = 1 << 20;

std::unexpected<std::string> os_failure() {
  return fail(last_os_error());
}

bool is_missing(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

class WindowsOpenFolder final : public OpenFolder {
 public:
  WindowsOpenFolder(std::string path, std::vector<Handle> chain)
      : path_(std::move(path)), chain_(std::move(chain)) {}

  const std::string& path() const override { return path_; }
  HANDLE handle() const { return chain_.back().get(); }

  Result<FileInfo> entry(const std::string& name) override;
  Result<std::vector<DirEntry>> list() override { return list_held(handle()); }

 private:
  std::string path_;
  std::vector<Handle> chain_;  // from the root down; the last is the folder itself
};

Result<std::wstring> entry_name(const std::string& name) {
  std::wstring wide = widen(name);
  if (Status named = check_component(wide); !named) return fail(named.error());
  return wide;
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

// Keeps an opened folder only when it is a real folder, not a reparse point in one's place.
Result<Handle> real_folder(Handle folder, const std::string& shown) {
  auto info = info_of(folder.get());
  if (!info) return fail(info.error());
  if ((info->dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
      (info->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return fail(shown + " is a link or not a folder");
  }
  return folder;
}

// Opens the folder `name` below `parent` itself. `missing`, when given, tells a name that is not
// there from other failures.
Result<Handle> open_child(HANDLE parent, std::wstring_view name, DWORD access,
                          const std::string& shown, bool* missing = nullptr) {
  DWORD error = 0;
  auto child = open_below(
      parent, name, {access, kShareNoDelete, FILE_OPEN, FILE_DIRECTORY_FILE | kItself}, &error);
  if (!child) {
    if (missing != nullptr) *missing = is_missing(error);
    if (error == ERROR_DIRECTORY) return fail(shown + " is a link or not a folder");
    return fail(shown + ": " + child.error());
  }
  return real_folder(std::move(*child), shown);
}

// Gives `to` the owner, group and access list of `from`; another user as owner needs the
// restore privilege, and a change the system did not make fails.
Status copy_security(HANDLE from, HANDLE to) {
  PSID owner = nullptr;
  PSID group = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  DWORD error = ::GetSecurityInfo(
      from, SE_FILE_OBJECT,
      OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
      &group, &dacl, nullptr, &raw);
  if (error != ERROR_SUCCESS) return fail(os_error_text(error));
  SecurityDescriptor descriptor(raw);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!::GetSecurityDescriptorControl(raw, &control, &revision)) return os_failure();
  SECURITY_INFORMATION what =
      DACL_SECURITY_INFORMATION |
      ((control & SE_DACL_PROTECTED) != 0 ? PROTECTED_DACL_SECURITY_INFORMATION
                                          : UNPROTECTED_DACL_SECURITY_INFORMATION);
  error = ::SetSecurityInfo(to, SE_FILE_OBJECT, what, nullptr, nullptr, dacl, nullptr);
  if (error != ERROR_SUCCESS) return fail(os_error_text(error));
  return set_owner(to, owner, group);
}

Status set_attributes(HANDLE file, DWORD attributes) {
  FILE_BASIC_INFO basic{};  // times of 0 stay as they are
  basic.FileAttributes = attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
  if (!::SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic)) {
    return os_failure();
  }
  return {};
}

Status set_delete_on_close(HANDLE file, bool remove) {
  FILE_DISPOSITION_INFO disposition{static_cast<BOOLEAN>(remove ? TRUE : FALSE)};
  if (!::SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition)) {
    return os_failure();
  }
  return {};
}

// Makes the missing folder `name` below `parent` with the owner and access list of `parent`,
// and opens it; a folder someone else made there meanwhile is opened as it is. One that cannot
// be given that owner is removed again.
Result<Handle> make_child_like_parent(HANDLE parent, std::wstring_view name,
                                      const std::string& shown) {
  DWORD error = 0;
  auto made = open_below(parent, name,
                         {kHeldFolderAccess | WRITE_DAC | WRITE_OWNER | DELETE, kShareNoDelete,
                          FILE_CREATE, FILE_DIRECTORY_FILE | kItself, FILE_ATTRIBUTE_DIRECTORY},
                         &error);
  if (!made) {
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) {
      return open_child(parent, name, kHeldFolderAccess, shown);
    }
    return fail(shown + ": " + made.error());
  }
  if (Status secured = copy_security(parent, made->get()); !secured) {
    (void)set_delete_on_close(made->get(), true);  // only this call made it, and it is empty
    return fail(shown + ": " + secured.error());
  }
  return std::move(*made);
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

// The full path drops a trailing dot or space of a name without a word: such a name in the
// given text is refused before it is resolved, so the walk cannot reach another folder.
Status check_given_names(std::wstring_view given) {
  std::size_t start = 0;
  while (start <= given.size()) {
    std::size_t end = given.find_first_of(L"\\/", start);
    if (end == std::wstring_view::npos) end = given.size();
    std::wstring_view name = given.substr(start, end - start);
    start = end + 1;
    if (name.empty() || name == L"." || name == L"..") continue;
    if (name.back() == L'.' || name.back() == L' ') return check_component(name);
  }
  return {};
}

// The name a copy has while it is written: its final name, 12 random hexadecimal digits and
// ".tmp", the form of the temporaries the start of the agent sweeps from its state folder.
Result<std::wstring> temporary_name(std::wstring_view final_name) {
  unsigned char bytes[6];
  if (Status drawn = random().fill(bytes, sizeof bytes); !drawn) return fail(drawn.error());
  std::wstring name(final_name);
  name += L'.';
  for (unsigned char byte : bytes) {
    name += L"0123456789abcdef"[byte >> 4];
    name += L"0123456789abcdef"[byte & 0x0F];
  }
  return name + L".tmp";
}

// A file in a held folder, opened itself (a reparse point is refused) with `access`.
Result<Handle> open_file_in(WindowsOpenFolder& folder, const std::string& name, DWORD access) {
  auto wide = entry_name(name);
  if (!wide) return fail(wide.error());
  auto file = open_below(folder.handle(), *wide,
                         {access | FILE_READ_ATTRIBUTES, kShareAll, FILE_OPEN, kItself});
  if (!file) return fail(file.error());
  auto opened = describe(file->get());
  if (!opened) return fail(opened.error());
  if ((opened->info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return fail(name + " is a link");
  }
  if (opened->kind != FileKind::file) return fail(name + " is not a regular file");
  return std::move(*file);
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
  Status removed = set_delete_on_close(file, true);
  if (!removed && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    (void)set_attributes(file, attributes);
  }
  return removed;
}

}  // namespace

Result<FileInfo> WindowsOpenFolder::entry(const std::string& name) {
  auto wide = entry_name(name);
  if (!wide) return fail(wide.error());
  DWORD error = 0;
  auto file =
      open_below(handle(), *wide, {FILE_READ_ATTRIBUTES, kShareAll, FILE_OPEN, kItself}, &error);
  if (!file) {
    if (is_missing(error)) return FileInfo{};
    return fail(file.error());
  }
  auto opened = describe(file->get());
  if (!opened) return fail(opened.error());
  return info_of(*opened);
}

}  // namespace brevant::platform::windows_backend

// What the seam's header declares, for this backend.
namespace brevant::platform {
using namespace windows_backend;

Result<std::unique_ptr<OpenFolder>> open_folder_at(const std::string& path, FolderWay way) {
  std::wstring given = widen(path);
  if (way != FolderWay::own) {
    if (Status named = check_given_names(given); !named) return fail(path + ": " + named.error());
  }
  auto full = windows_backend::files().full_path(path);
  if (!full) return fail(full.error());
  std::wstring wide = widen(*full);
  while (wide.size() > 3 && wide.back() == L'\\') wide.pop_back();
  std::vector<Handle> chain;
  if (way == FolderWay::own) {
    Handle folder(::CreateFileW(wide.c_str(), kHeldFolderAccess, kShareNoDelete, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!folder) return fail(path + ": " + last_os_error());
    chain.push_back(std::move(folder));
    return std::make_unique<WindowsOpenFolder>(path, std::move(chain));
  }
  std::size_t root = drive_root_length(wide);
  if (root == 0) return fail(path + " is not a path on a drive");
  std::wstring shown_path = wide.substr(0, root);
  const bool root_is_folder = root == wide.size();
  Handle root_handle(::CreateFileW(
      shown_path.c_str(), root_is_folder ? kHeldFolderAccess : kFolderAccess, kShareNoDelete,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!root_handle) return fail(narrow(shown_path) + ": " + last_os_error());
  auto opened = real_folder(std::move(root_handle), narrow(shown_path));
  if (!opened) return fail(opened.error());
  chain.push_back(std::move(*opened));
  for (std::size_t at = root; at < wide.size();) {
    std::size_t end = wide.find(L'\\', at);
    if (end == std::wstring::npos) end = wide.size();
    std::wstring_view name = std::wstring_view(wide).substr(at, end - at);
    if (!shown_path.ends_with(L'\\')) shown_path += L'\\';
    shown_path += name;
    std::string shown = narrow(shown_path);
    if (Status named = check_component(name); !named) return fail(shown + ": " + named.error());
    DWORD access = end == wide.size() ? kHeldFolderAccess : kFolderAccess;
    at = end + 1;
    bool missing = false;
    auto next = open_child(chain.back().get(), name, access, shown, &missing);
    if (!next && missing && way == FolderWay::no_links_make) {
      next = make_child_like_parent(chain.back().get(), name, shown);
    }
    if (!next) return fail(next.error());
    chain.push_back(std::move(*next));
  }
  return std::make_unique<WindowsOpenFolder>(path, std::move(chain));
}

Status rename_between(OpenFolder& from, const std::string& name, OpenFolder& to,
                      const std::string& to_name) {
  auto source = own_kind(from);
  auto target = own_kind(to);
  if (!source || !target) return fail(source ? target.error() : source.error());
  auto destination = entry_name(to_name);
  if (!destination) return fail(destination.error());
  auto file = open_file_in(**source, name, DELETE);
  if (!file) return fail(file.error());
  // Renamed through the handle of the file that was checked, into the held folder, never
  // replacing anything there.
  return rename_below(file->get(), (*target)->handle(), *destination);
}

Status copy_between(OpenFolder& from, const std::string& name, OpenFolder& to,
                    const std::string& to_name) {
  auto source_folder = own_kind(from);
  auto target_folder = own_kind(to);
  if (!source_folder || !target_folder) {
    return fail(source_folder ? target_folder.error() : source_folder.error());
  }
  auto destination = entry_name(to_name);
  if (!destination) return fail(destination.error());
  auto source = open_file_in(**source_folder, name, GENERIC_READ | READ_CONTROL);
  if (!source) return fail(source.error());
  auto attributes = info_of(source->get());
  if (!attributes) return fail(attributes.error());
  auto temporary = temporary_name(*destination);
  if (!temporary) return fail(temporary.error());
  HANDLE folder = (*target_folder)->handle();
  auto target = open_below(folder, *temporary,
                           {GENERIC_WRITE | WRITE_DAC | WRITE_OWNER | READ_CONTROL | DELETE, 0,
                            FILE_CREATE, FILE_NON_DIRECTORY_FILE | FILE_WRITE_THROUGH | kItself});
  if (!target) return fail(target.error());
  // Until it is whole, owned and on disk, the copy goes with its handle: a crash leaves nothing.
  Status copied = set_delete_on_close(target->get(), true);
  if (copied) copied = copy_content(source->get(), target->get());
  if (copied) copied = copy_security(source->get(), target->get());
  if (copied && !::FlushFileBuffers(target->get())) copied = os_failure();
  if (copied) copied = set_delete_on_close(target->get(), false);
  if (copied) copied = set_attributes(target->get(), attributes->dwFileAttributes);
  // Only now does it take its name, never replacing anything there.
  if (copied) copied = rename_below(target->get(), folder, *destination);
  if (!copied) (void)delete_through(target->get(), attributes->dwFileAttributes);
  return copied;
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

}  // namespace brevant::platform
