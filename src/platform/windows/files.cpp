#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/open_folders.h"
#include "platform/windows/backend.h"
#include "platform/windows/file_info.h"
#include "platform/windows/folder_acl.h"
#include "platform/windows/handle.h"
#include "platform/windows/handle_io.h"

namespace brevant::platform::windows_backend {
namespace {

// Others may read, write and rename a file while this program has it open, as on Linux.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A replacing move fails with "access denied" while another program has the target open or
// another move onto it is under way; it is tried again for up to about a second.
constexpr int kMoveAttempts = 60;

std::unexpected<std::string> os_failure() {
  return fail(last_os_error());
}

std::unexpected<std::string> code_failure(DWORD error) {
  return fail(os_error_text(error));
}

bool is_missing(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// Metadata from the folder's listing, for a file that cannot be opened even to read its
// attributes (the paging file, or a file whose access list shuts this user out).
Result<FileInfo> stat_from_listing(const std::wstring& path, DWORD open_error) {
  WIN32_FIND_DATAW data{};
  HANDLE found =
      ::FindFirstFileExW(path.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
  if (found == INVALID_HANDLE_VALUE) return code_failure(open_error);
  ::FindClose(found);
  return info_of(kind_of(data.dwFileAttributes, data.dwReserved0), data.nFileSizeHigh,
                 data.nFileSizeLow, data.ftLastWriteTime, data.ftCreationTime,
                 data.dwFileAttributes);
}

// Opens a file for reading and keeps it only when it is a regular file. `no_follow` refuses a
// link in the file's place. `missing` (when given) tells a file that is not there from other
// failures. Opening never waits: a device or pipe is seen for what it is and refused.
Result<Handle> open_regular(const std::string& path, bool no_follow, bool* missing = nullptr,
                            DWORD access = GENERIC_READ) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (no_follow ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  Handle handle(::CreateFileW(widen(path).c_str(), access, kShareAll, nullptr, OPEN_EXISTING, flags,
                              nullptr));
  if (!handle) {
    DWORD error = ::GetLastError();
    if (missing != nullptr) *missing = is_missing(error);
    return code_failure(error);
  }
  auto opened = describe(handle.get());
  if (!opened) return fail(opened.error());
  // Opened without following, any reparse point is the point itself, not a file to read.
  if (no_follow && opened->kind == FileKind::file &&
      (opened->info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return fail("is not a regular file");
  }
  if (auto why = not_regular(*opened)) return fail(*why);
  return handle;
}

Status close_checked(Handle& handle) {
  if (!::CloseHandle(handle.release())) return os_failure();
  return {};
}

// Opens a file for writing, creating it owner-only when missing, without following a link in
// its place (the link itself is opened, then refused: nothing is created through it).
Result<Handle> open_for_writing(const std::string& path, DWORD access, DWORD flags) {
  auto security = owner_only_security(false);
  if (!security) return fail(security.error());
  SECURITY_ATTRIBUTES attributes{sizeof attributes, security->get(), FALSE};
  Handle handle(::CreateFileW(
      widen(path).c_str(), access | FILE_READ_ATTRIBUTES, kShareAll, &attributes, OPEN_ALWAYS,
      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | flags, nullptr));
  if (!handle) return os_failure();
  auto opened = describe(handle.get());
  if (!opened) return fail(opened.error());
  if (opened->kind == FileKind::file &&
      (opened->info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return fail("is not a regular file");
  }
  if (auto why = not_regular(*opened)) return fail(*why);
  return handle;
}

// A move, tried again while the system answers "access denied" or "in use" (see
// kMoveAttempts).
Status move_with_retry(const std::string& from, const std::string& to, DWORD flags) {
  const std::wstring source = widen(from);
  const std::wstring target = widen(to);
  for (int attempt = 1;; ++attempt) {
    if (::MoveFileExW(source.c_str(), target.c_str(), flags)) return {};
    DWORD error = ::GetLastError();
    bool busy = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
    if (!busy || attempt >= kMoveAttempts) return code_failure(error);
    ::Sleep(attempt < 10 ? 1 : 20);
  }
}

// Deletes a file; a read-only one too, as unlinking on Linux ignores the file's own mode.
Status delete_file(const std::wstring& path) {
  if (::DeleteFileW(path.c_str())) return {};
  DWORD error = ::GetLastError();
  DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (error != ERROR_ACCESS_DENIED || attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & FILE_ATTRIBUTE_READONLY) == 0) {
    return code_failure(error);
  }
  if (!::SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY)) {
    return code_failure(error);
  }
  if (::DeleteFileW(path.c_str())) return {};
  error = ::GetLastError();
  ::SetFileAttributesW(path.c_str(), attributes);  // leave it as it was
  return code_failure(error);
}

// Removes a folder's contents and the folder. A link inside (to a file or a folder) is removed
// itself; what it points to is never entered.
Status remove_tree_at(const std::wstring& path) {
  WIN32_FIND_DATAW data{};
  const std::wstring pattern = path + L"\\*";
  HANDLE found = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                    nullptr, 0);
  if (found == INVALID_HANDLE_VALUE) {
    if (::GetLastError() != ERROR_FILE_NOT_FOUND) return os_failure();
  } else {
    Status removed;
    do {
      std::wstring_view name = data.cFileName;
      if (name == L"." || name == L"..") continue;
      std::wstring child = path + L"\\" + data.cFileName;
      bool folder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      bool link = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
      if (folder && !link) {
        removed = remove_tree_at(child);
      } else if (folder) {
        if (!::RemoveDirectoryW(child.c_str())) removed = os_failure();
      } else {
        removed = delete_file(child);
      }
    } while (removed && ::FindNextFileW(found, &data));
    DWORD error = removed ? ::GetLastError() : ERROR_NO_MORE_FILES;
    ::FindClose(found);
    if (!removed) return removed;
    if (error != ERROR_NO_MORE_FILES) return code_failure(error);
  }
  if (!::RemoveDirectoryW(path.c_str())) return os_failure();
  return {};
}

bool is_separator(wchar_t c) {
  return c == L'\\' || c == L'/';
}

// The length of a path's root, which cannot be created: "C:\", "\\server\share\", "\\?\C:\",
// "\\?\UNC\server\share\", "\" or nothing for a relative path.
std::size_t root_length(std::wstring_view path) {
  std::size_t at = 0;
  bool unc = false;
  if (path.starts_with(L"\\\\?\\") || path.starts_with(L"\\\\.\\")) {
    at = 4;
    if (path.substr(at, 4) == L"UNC\\") {
      at += 4;
      unc = true;
    }
  } else if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
    at = 2;
    unc = true;
  }
  if (unc) {
    // Server and share names.
    for (int part = 0; part < 2 && at < path.size(); ++part) {
      while (at < path.size() && !is_separator(path[at])) ++at;
      if (at < path.size()) ++at;
    }
    return at;
  }
  if (path.size() >= at + 2 && path[at + 1] == L':') {
    at += 2;
    if (at < path.size() && is_separator(path[at])) ++at;
    return at;
  }
  if (at == 0 && !path.empty() && is_separator(path[0])) return 1;
  return at;
}

Result<std::string> reparse_target(HANDLE handle) {
  // The leading fields of the system's reparse data for symbolic links and junctions.
  struct Header {
    ULONG tag;
    USHORT data_length;
    USHORT reserved;
    USHORT substitute_offset;
    USHORT substitute_length;
    USHORT print_offset;
    USHORT print_length;
  };
  std::vector<unsigned char> buffer(16 * 1024);  // the largest reparse data there is
  DWORD size = 0;
  if (!::DeviceIoControl(handle, FSCTL_GET_REPARSE_POINT, nullptr, 0, buffer.data(),
                         static_cast<DWORD>(buffer.size()), &size, nullptr)) {
    return os_failure();
  }
  Header header;
  if (size < sizeof header) return code_failure(ERROR_INVALID_DATA);
  std::memcpy(&header, buffer.data(), sizeof header);
  std::size_t names = sizeof header;
  if (header.tag == IO_REPARSE_TAG_SYMLINK) {
    names += sizeof(ULONG);  // the flags of a symbolic link
  } else if (header.tag != IO_REPARSE_TAG_MOUNT_POINT) {
    return code_failure(ERROR_NOT_A_REPARSE_POINT);
  }
  bool printable = header.print_length != 0;
  std::size_t offset = names + (printable ? header.print_offset : header.substitute_offset);
  std::size_t length = printable ? header.print_length : header.substitute_length;
  if (offset + length > size) return code_failure(ERROR_INVALID_DATA);
  std::wstring target(length / sizeof(wchar_t), L'\0');
  std::memcpy(target.data(), buffer.data() + offset, target.size() * sizeof(wchar_t));
  if (!printable && target.starts_with(L"\\??\\")) target.erase(0, 4);
  return narrow(target);
}

class WindowsFileLock final : public FileLock {
 public:
  explicit WindowsFileLock(Handle handle) : handle_(std::move(handle)) {}
  ~WindowsFileLock() override {
    OVERLAPPED whole{};
    ::UnlockFileEx(handle_.get(), 0, MAXDWORD, MAXDWORD, &whole);
  }

 private:
  Handle handle_;  // closing it releases the lock as well
};

class WindowsFiles final : public FilesThroughOpenFolders {
 public:
  Result<FileInfo> stat(const std::string& path, bool follow) override {
    const std::wstring wide = widen(path);
    DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    Handle handle(::CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                OPEN_EXISTING, flags, nullptr));
    if (!handle) {
      DWORD error = ::GetLastError();
      if (is_missing(error)) return FileInfo{};
      if (error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED) {
        return stat_from_listing(wide, error);
      }
      return code_failure(error);
    }
    auto opened = describe(handle.get());
    if (!opened) return fail(opened.error());
    return info_of(*opened);
  }

  Result<std::string> read_file(const std::string& path) override {
    auto handle = open_regular(path, false);
    if (!handle) return fail(handle.error());
    return read_from(handle->get(), 0, std::string().max_size());
  }

  Result<std::string> read_range(const std::string& path, uint64_t offset,
                                 std::size_t max) override {
    auto handle = open_regular(path, false);
    if (!handle) return fail(handle.error());
    return read_from(handle->get(), offset, max);
  }

  Result<std::optional<std::string>> read_file_no_follow(const std::string& path, std::size_t max,
                                                         bool tail) override {
    bool missing = false;
    auto handle = open_regular(path, true, &missing);
    if (!handle) {
      if (missing) return std::optional<std::string>();
      return fail(handle.error());
    }
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(handle->get(), &size)) return os_failure();
    uint64_t length = static_cast<uint64_t>(size.QuadPart);
    uint64_t offset = 0;
    if (length > max) {
      if (!tail) return fail("is larger than " + std::to_string(max) + " bytes");
      offset = length - max;
    }
    auto bytes = read_from(handle->get(), offset, max);
    if (!bytes) return fail(bytes.error());
    return std::optional<std::string>(std::move(*bytes));
  }

  Status write_file(const std::string& path, std::string_view bytes, bool sync) override {
    auto handle = open_for_writing(path, GENERIC_WRITE, sync ? FILE_FLAG_WRITE_THROUGH : 0);
    if (!handle) return fail(handle.error());
    // Truncated only now that it is known to be a regular file.
    if (!::SetEndOfFile(handle->get())) return os_failure();
    if (auto written = write_whole(handle->get(), bytes); !written) return written;
    if (sync && !::FlushFileBuffers(handle->get())) return os_failure();
    return close_checked(*handle);
  }

  Status append_file(const std::string& path, std::string_view bytes) override {
    // Without the right to write data, every write goes to the end of the file.
    auto handle = open_for_writing(path, FILE_APPEND_DATA | SYNCHRONIZE, 0);
    if (!handle) return fail(handle.error());
    if (auto written = write_whole(handle->get(), bytes); !written) return written;
    return close_checked(*handle);
  }

  Status rename(const std::string& from, const std::string& to) override {
    return move_with_retry(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
  }

  Status sync_folder(const std::string& path) override {
    Handle folder(::CreateFileW(widen(path.empty() ? "." : path).c_str(), GENERIC_WRITE, kShareAll,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!folder) return os_failure();
    if (::FlushFileBuffers(folder.get())) return {};
    // A file system that cannot flush a folder: the moves into it were written through.
    if (::GetLastError() == ERROR_INVALID_FUNCTION) return {};
    return os_failure();
  }

  Status sync_file(const std::string& path) override {
    Handle file(::CreateFileW(widen(path).c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) return os_failure();
    if (!::FlushFileBuffers(file.get())) return os_failure();
    return {};
  }

  Status check_private_folder(const std::string& path) override {
    // A link in the folder's place (a junction a user made in a folder all users may write)
    // is checked itself first: whoever owns it can point it elsewhere later.
    for (bool follow : {false, true}) {
      DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
      Handle folder(::CreateFileW(widen(path).c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                                  kShareAll, nullptr, OPEN_EXISTING, flags, nullptr));
      if (!folder) {
        if (is_missing(::GetLastError())) return {};
        return os_failure();
      }
      auto opened = describe(folder.get());
      if (!opened) return fail(opened.error());
      bool folder_link = opened->kind == FileKind::symlink &&
                         (opened->info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      if (opened->kind != FileKind::directory && !folder_link) return {};
      if (auto checked = check_folder_security(folder.get()); !checked) return checked;
      if (!folder_link) return {};
    }
    return {};
  }

  Status copy_file(const std::string& from, const std::string& to) override {
    if (!::CopyFileW(widen(from).c_str(), widen(to).c_str(), FALSE)) return os_failure();
    return {};
  }

  Status remove_file(const std::string& path) override { return delete_file(widen(path)); }

  Status remove_tree(const std::string& path) override {
    const std::wstring wide = widen(path);
    DWORD attributes = ::GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      if (is_missing(::GetLastError())) return {};
      return os_failure();
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return delete_file(wide);
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      if (!::RemoveDirectoryW(wide.c_str())) return os_failure();
      return {};
    }
    return remove_tree_at(wide);
  }

  Status create_directories(const std::string& path, bool owner_only) override {
    if (path.empty()) return {};
    const std::wstring wide = widen(path);
    std::optional<SecurityDescriptor> security;
    if (owner_only) {
      auto made = owner_only_security(true);
      if (!made) return fail(made.error());
      security.emplace(std::move(*made));
    }
    SECURITY_ATTRIBUTES attributes{sizeof attributes, security ? security->get() : nullptr, FALSE};
    // Each folder of the path that is missing is created here, so each gets the security.
    const std::size_t root = root_length(wide);
    for (std::size_t at = root + 1; at <= wide.size(); ++at) {
      if (at != wide.size() && !is_separator(wide[at])) continue;
      if (is_separator(wide[at - 1])) continue;
      std::wstring part = wide.substr(0, at);
      if (!::CreateDirectoryW(part.c_str(), &attributes) &&
          ::GetLastError() != ERROR_ALREADY_EXISTS) {
        return os_failure();
      }
    }
    DWORD made = ::GetFileAttributesW(wide.c_str());
    if (made == INVALID_FILE_ATTRIBUTES) return os_failure();
    if ((made & FILE_ATTRIBUTE_DIRECTORY) == 0) return code_failure(ERROR_DIRECTORY);
    return {};
  }

  Result<std::vector<DirEntry>> list_directory(const std::string& path) override {
    if (path.empty()) return code_failure(ERROR_PATH_NOT_FOUND);
    std::wstring pattern = widen(path);
    if (!is_separator(pattern.back())) pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW data{};
    HANDLE found = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data,
                                      FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    std::vector<DirEntry> out;
    if (found == INVALID_HANDLE_VALUE) {
      // An empty root folder has no entries at all, not even "." and "..".
      DWORD error = ::GetLastError();
      DWORD attributes = ::GetFileAttributesW(widen(path).c_str());
      if (error == ERROR_FILE_NOT_FOUND && attributes != INVALID_FILE_ATTRIBUTES &&
          (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return out;
      }
      return code_failure(error);
    }
    do {
      std::wstring_view name = data.cFileName;
      if (name == L"." || name == L"..") continue;
      out.push_back(DirEntry{narrow(name), kind_of(data.dwFileAttributes, data.dwReserved0)});
    } while (::FindNextFileW(found, &data));
    DWORD error = ::GetLastError();
    ::FindClose(found);
    if (error != ERROR_NO_MORE_FILES) return code_failure(error);
    return out;
  }

  Status set_read_only(const std::string& path, bool read_only) override {
    const std::wstring wide = widen(path);
    DWORD attributes = ::GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return os_failure();
    attributes = read_only ? (attributes | FILE_ATTRIBUTE_READONLY)
                           : (attributes & ~FILE_ATTRIBUTE_READONLY);
    if (attributes == 0) attributes = FILE_ATTRIBUTE_NORMAL;
    if (!::SetFileAttributesW(wide.c_str(), attributes)) return os_failure();
    return {};
  }

  Status set_owner_only(const std::string& path) override {
    // Changed through the opened file: a link swapped in after a look by name is not followed.
    auto file = open_regular(path, true, nullptr, GENERIC_READ | WRITE_DAC);
    if (!file) return fail(file.error());
    return restrict_to_owner(file->get());
  }

  Status copy_permissions(const std::string& model, const std::string& path) override {
    return copy_access_list(widen(model), widen(path));
  }

  Result<std::string> read_link(const std::string& path) override {
    Handle handle(
        ::CreateFileW(widen(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!handle) return os_failure();
    return reparse_target(handle.get());
  }

  Result<std::string> full_path(const std::string& path) override {
    const std::wstring wide = widen(path);
    std::wstring full(MAX_PATH, L'\0');
    for (;;) {
      DWORD length =
          ::GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
      if (length == 0) return os_failure();
      if (length < full.size()) {
        full.resize(length);
        return narrow(full);
      }
      full.resize(length);  // the size needed, with its terminator
    }
  }

  Status rename_no_replace(const std::string& from, const std::string& to) override {
    // Without "replace existing", the move fails when anything is at `to`, a link included.
    return move_with_retry(from, to, MOVEFILE_WRITE_THROUGH);
  }

  Status copy_file_exclusive(const std::string& from, const std::string& to) override {
    auto source = open_regular(from, false);
    if (!source) return fail(source.error());
    // Created only when nothing is there; a link at `to` counts as something and is not
    // followed.
    Handle target(::CreateFileW(
        widen(to).c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_WRITE_THROUGH, nullptr));
    if (!target) return os_failure();
    Status copied = copy_bytes(source->get(), target.get());
    if (copied && !::FlushFileBuffers(target.get())) copied = os_failure();
    if (!copied) {
      // Deletes the very file this call created, through its own handle.
      FILE_DISPOSITION_INFO remove{TRUE};
      ::SetFileInformationByHandle(target.get(), FileDispositionInfo, &remove, sizeof remove);
      return copied;
    }
    return close_checked(target);
  }

  Status remove_empty_folder(const std::string& path) override {
    if (!::RemoveDirectoryW(widen(path).c_str())) return os_failure();
    return {};
  }

  Result<std::unique_ptr<FileLock>> lock_file(const std::string& path) override {
    auto handle = open_for_writing(path, GENERIC_READ | GENERIC_WRITE, 0);
    if (!handle) return fail(handle.error());
    OVERLAPPED whole{};
    // A synchronous handle: this waits until the lock is granted.
    if (!::LockFileEx(handle->get(), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
      return os_failure();
    }
    return std::unique_ptr<FileLock>(std::make_unique<WindowsFileLock>(std::move(*handle)));
  }

  Result<std::unique_ptr<FileLock>> try_lock_private_file(const std::string& path) override {
    auto handle = open_for_writing(path, GENERIC_READ | GENERIC_WRITE | READ_CONTROL, 0);
    if (!handle) return fail(handle.error());
    if (auto mine = check_folder_security(handle->get()); !mine) return fail(mine.error());
    OVERLAPPED whole{};
    if (!::LockFileEx(handle->get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                      MAXDWORD, MAXDWORD, &whole)) {
      if (::GetLastError() == ERROR_LOCK_VIOLATION) return std::unique_ptr<FileLock>();
      return os_failure();
    }
    return std::unique_ptr<FileLock>(std::make_unique<WindowsFileLock>(std::move(*handle)));
  }

  Status keep_program_file(const std::string& program, const std::string& old) override {
    // A running program file cannot be replaced or given a second name it could be replaced
    // under: it is moved aside, and the new file moved in after it.
    return move_with_retry(program, old, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
  }
};

}  // namespace

FileSystem& files() {
  static WindowsFiles* const instance = new WindowsFiles;
  return *instance;
}

}  // namespace brevant::platform::windows_backend
