// Folders held open by handle: the drive's root is opened, then each folder below it by its single
// name relative to the handle of the one above (never a path joined as text), without following
// a reparse point, refused when it is one, and kept open without delete sharing, so that none of
// them can be renamed, removed or swapped for a junction while the handles last. What is done in
// a held folder names its entry relative to the folder's handle too.
#include "platform/open_folders.h"

#include <aclapi.h>
#include <sddl.h>
#include <windows.h>
#include <winternl.h>

#include <cstring>
#include <vector>

#include "platform/windows/backend.h"
#include "platform/windows/file_info.h"
#include "platform/windows/file_names.h"
#include "platform/windows/folder_acl.h"
#include "platform/windows/open_objects.h"
#include "platform/windows/owner_change.h"
#include "platform/windows/relative_files.h"

namespace brevant::platform::windows_backend {
namespace {

// Others may read and write in a held folder, but not rename or remove it (nor a folder above).
constexpr DWORD kShareNoDelete = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD kFolderAccess = FILE_READ_ATTRIBUTES | FILE_TRAVERSE | READ_CONTROL;
// The held folder itself is also listed.
constexpr DWORD kHeldFolderAccess = kFolderAccess | FILE_LIST_DIRECTORY;
// The verbatim prefix GetFinalPathNameByHandleW puts before every path it gives.
constexpr std::wstring_view kVerbatim = L"\\\\?\\";
constexpr std::wstring_view kVerbatimShare = L"\\\\?\\UNC\\";

std::unexpected<std::string> os_failure() {
  return fail(last_os_error());
}

bool is_missing(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

std::string sid_text(PSID sid) {
  LPWSTR text = nullptr;
  if (sid == nullptr || !::ConvertSidToStringSidW(sid, &text)) return {};
  std::string out = narrow(text);
  ::LocalFree(text);
  return out;
}

// Keeps an opened folder only when it is a real folder, not a reparse point in one's place.
Result<Handle> real_folder(Handle folder, const std::string& shown) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(folder.get(), &info)) return os_failure();
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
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

// Gives `to` the owner, group and access list of `from`.
Status copy_security(HANDLE from, HANDLE to) {
  if (Status copied = copy_access_list(from, to); !copied) return copied;
  auto security = security_of(from, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION);
  if (!security) return fail(security.error());
  return set_owner(to, security->owner, security->group);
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

// Makes the missing folder `name` below `parent` for its owner only and opens it; one that is
// there is opened as it is.
Result<Handle> make_private_child(HANDLE parent, std::wstring_view name, const std::string& shown) {
  auto security = owner_only_security(true);
  if (!security) return fail(security.error());
  DWORD error = 0;
  auto made = open_below(parent, name,
                         {kHeldFolderAccess, kShareNoDelete, FILE_CREATE,
                          FILE_DIRECTORY_FILE | kItself, FILE_ATTRIBUTE_DIRECTORY, security->get()},
                         &error);
  if (made) return std::move(*made);
  if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) {
    return open_child(parent, name, kHeldFolderAccess, shown);
  }
  return fail(shown + ": " + made.error());
}

// The length of the drive's root in a full path ("C:\", "\\?\C:\", "\\server\share\"); 0 when
// the path has none of these forms.
std::size_t drive_root_length(std::wstring_view full) {
  std::size_t at = full.starts_with(kVerbatim) ? kVerbatim.size() : 0;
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

// Removes the folders whose places in `chain` `made` names, the deepest first, through their
// handles (opened with DELETE): each goes only while it is empty, and its handle is closed so
// that the one above it can go next. The first that cannot go stops it.
void remove_made_folders(std::vector<Handle>& chain, const std::vector<std::size_t>& made) {
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    Handle& folder = chain[*it];
    if (!folder || !set_delete_on_close(folder.get(), true)) break;  // not empty: it stays
    folder.reset();
  }
}

// The folder of `path` from the drive's root down, each below the one above. `made` (when
// given) gets the places in the chain of the folders this call made; a walk that fails removes
// them again.
Result<std::vector<Handle>> walk_from_root(const std::string& path, bool make,
                                           std::vector<std::size_t>* made = nullptr) {
  std::vector<std::size_t> made_here;
  if (Status named = check_given_names(widen(path)); !named) {
    return fail(path + ": " + named.error());
  }
  auto full = files().full_path(path);
  if (!full) return fail(full.error());
  std::wstring wide = widen(*full);
  while (wide.size() > 3 && wide.back() == L'\\') wide.pop_back();
  std::size_t root = drive_root_length(wide);
  if (root == 0) return fail(path + " is not a path on a drive");
  std::wstring shown_path = wide.substr(0, root);
  Handle root_handle(::CreateFileW(
      shown_path.c_str(), root == wide.size() ? kHeldFolderAccess : kFolderAccess, kShareNoDelete,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!root_handle) return fail(narrow(shown_path) + ": " + last_os_error());
  auto opened = real_folder(std::move(root_handle), narrow(shown_path));
  if (!opened) return fail(opened.error());
  std::vector<Handle> chain;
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
    bool making = !next && missing && make;
    if (making) next = make_child_like_parent(chain.back().get(), name, shown);
    if (!next) {
      remove_made_folders(chain, made_here);
      return fail(next.error());
    }
    if (making) made_here.push_back(chain.size());
    chain.push_back(std::move(*next));
  }
  if (made != nullptr) *made = std::move(made_here);
  return chain;
}

// The handles of a held folder again, for a child that keeps them as long as it lives.
Result<std::vector<Handle>> duplicate_chain(const std::vector<HANDLE>& handles) {
  std::vector<Handle> chain;
  for (HANDLE handle : handles) {
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &copy, 0, FALSE,
                           DUPLICATE_SAME_ACCESS)) {
      return os_failure();
    }
    chain.emplace_back(copy);
  }
  return chain;
}

}  // namespace

void take_file_id(const FILE_ID_INFO& id, EntryFacts& facts) {
  uint64_t halves[2] = {};
  std::memcpy(halves, id.FileId.Identifier, sizeof halves);
  facts.volume = id.VolumeSerialNumber;
  facts.file_id = halves[0];
  facts.file_id_high = halves[1];
}

Result<EntryFacts> facts_of(HANDLE handle) {
  auto opened = describe(handle);
  if (!opened) return fail(opened.error());
  EntryFacts facts;
  facts.kind = opened->kind;
  if (opened->kind == FileKind::other) return facts;
  const BY_HANDLE_FILE_INFORMATION& info = opened->info;
  facts.volume = info.dwVolumeSerialNumber;
  facts.file_id = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  // Where the file system gives 128-bit IDs (ReFS), both halves make the identity, never folded
  // into one; on NTFS the upper half is zero and the lower one is the index above.
  FILE_ID_INFO id{};
  if (::GetFileInformationByHandleEx(handle, FileIdInfo, &id, sizeof id)) take_file_id(id, facts);
  facts.permissions = info_of(*opened).permissions;
  facts.links = info.nNumberOfLinks;
  facts.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  auto security = security_of(handle, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION);
  if (!security) return fail(security.error());
  facts.owner = sid_text(security->owner);
  facts.group = sid_text(security->group);
  if (facts.owner.empty()) return fail("the owner cannot be read");
  return facts;
}

Result<std::wstring> entry_name(const std::string& name) {
  std::wstring wide = widen(name);
  if (Status named = check_component(wide); !named) return fail(named.error());
  return wide;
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

Status delete_through(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file, &info)) return os_failure();
  const DWORD attributes = info.dwFileAttributes;
  const bool read_only = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
  if (read_only) {
    if (Status cleared = set_attributes(file, attributes & ~FILE_ATTRIBUTE_READONLY); !cleared) {
      return cleared;
    }
  }
  Status removed = set_delete_on_close(file, true);
  if (!removed && read_only) (void)set_attributes(file, attributes);
  return removed;
}

Result<WindowsOpenFolder*> windows_folder(OpenFolder& folder) {
  auto* held = dynamic_cast<WindowsOpenFolder*>(&folder);
  if (held == nullptr) return fail("the folder was not opened by this system's backend");
  return held;
}

Result<WindowsOpenEntry*> windows_entry(OpenEntry& file) {
  auto* opened = dynamic_cast<WindowsOpenEntry*>(&file);
  if (opened == nullptr) return fail("the file was not opened by this system's backend");
  return opened;
}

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

Result<std::vector<DirEntry>> WindowsOpenFolder::list() {
  return list_held(handle());
}

Result<std::string> WindowsOpenFolder::real_path() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD length =
        ::GetFinalPathNameByHandleW(handle(), path.data(), static_cast<DWORD>(path.size()),
                                    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) return os_failure();
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    path.resize(length);  // the size needed, with its terminator
  }
  // Without the verbatim prefix, as the paths it is compared with are written.
  if (path.starts_with(kVerbatimShare)) return "\\\\" + narrow(path.substr(kVerbatimShare.size()));
  if (path.starts_with(kVerbatim) && drive_root_length(path) == kVerbatim.size() + 3) {
    return narrow(path.substr(kVerbatim.size()));
  }
  return narrow(path);
}

void WindowsOpenFolder::remove_made() {
  remove_made_folders(chain_, made);
  made.clear();
}

}  // namespace brevant::platform::windows_backend

// What the seam's header declares, for this backend.
namespace brevant::platform {
using namespace windows_backend;

Result<std::unique_ptr<OpenFolder>> open_folder_at(const std::string& path, FolderWay way) {
  if (way != FolderWay::own) {
    std::vector<std::size_t> made;
    auto chain = walk_from_root(path, way == FolderWay::no_links_make, &made);
    if (!chain) return fail(chain.error());
    auto opened = std::make_unique<WindowsOpenFolder>(path, std::move(*chain));
    opened->made = std::move(made);
    return opened;
  }
  auto full = windows_backend::files().full_path(path);
  if (!full) return fail(full.error());
  Handle folder(::CreateFileW(widen(*full).c_str(), kHeldFolderAccess, kShareNoDelete, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!folder) return fail(path + ": " + last_os_error());
  auto opened = real_folder(std::move(folder), path);
  if (!opened) return fail(opened.error());
  std::vector<Handle> chain;
  chain.push_back(std::move(*opened));
  return std::make_unique<WindowsOpenFolder>(path, std::move(chain));
}

Result<std::unique_ptr<OpenFolder>> open_child_in(OpenFolder& parent, const std::string& name,
                                                  bool make) {
  auto held = windows_folder(parent);
  if (!held) return fail(held.error());
  auto wide = entry_name(name);
  if (!wide) return fail(wide.error());
  std::string shown = parent.path() + "\\" + name;
  auto child = make ? make_private_child((*held)->handle(), *wide, shown)
                    : open_child((*held)->handle(), *wide, kHeldFolderAccess, shown);
  if (!child) return fail(child.error());
  // The parent's handle stays held with the child's, as the folders of a walk are.
  auto chain = duplicate_chain({(*held)->handle()});
  if (!chain) return fail(chain.error());
  chain->push_back(std::move(*child));
  return std::make_unique<WindowsOpenFolder>(shown, std::move(*chain));
}

Status check_private_in(OpenFolder& folder) {
  auto held = windows_folder(folder);
  if (!held) return fail(held.error());
  return check_folder_security((*held)->handle());
}

std::string running_owner() {
  auto sid = running_user_sid();
  return sid ? narrow(*sid) : std::string();
}

Status rename_between(OpenFolder& from, const std::string& name, OpenFolder& to,
                      const std::string& to_name) {
  auto source = windows_folder(from);
  auto target = windows_folder(to);
  if (!source || !target) return fail(source ? target.error() : source.error());
  auto wide = entry_name(name);
  if (!wide) return fail(wide.error());
  auto destination = entry_name(to_name);
  if (!destination) return fail(destination.error());
  // The entry itself, whatever it is (a link is moved as the link); the caller compares what
  // arrived with what it checked.
  auto entry = open_below((*source)->handle(), *wide,
                          {DELETE | FILE_READ_ATTRIBUTES, kShareAll, FILE_OPEN, kItself});
  if (!entry) return fail(entry.error());
  return rename_below(entry->get(), (*target)->handle(), *destination);
}

Status remove_in(OpenFolder& folder, const std::string& name) {
  auto held = windows_folder(folder);
  if (!held) return fail(held.error());
  auto wide = entry_name(name);
  if (!wide) return fail(wide.error());
  auto file = open_below((*held)->handle(), *wide,
                         {DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, kShareAll,
                          FILE_OPEN, FILE_NON_DIRECTORY_FILE | kItself});
  if (!file) return fail(file.error());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file->get(), &info)) return os_failure();
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return fail(name + " is a link");
  return delete_through(file->get());
}

}  // namespace brevant::platform
