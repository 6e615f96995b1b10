/*
 * Opens, renames and lists entries through a folder handle the caller already holds, and turns
 * failures into Win32 error text. Opening and renaming go to the native API with the folder as
 * root and a name of explicit length; listing reads the folder's own handle chunk by chunk. The
 * folder handle is neither closed nor kept here, so it must stay open for the length of each call.
 */
#include "platform/windows/relative_files.h"

#include <winternl.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "platform/windows/backend.h"
#include "platform/windows/file_info.h"

extern "C" ULONG WINAPI RtlNtStatusToDosError(LONG status);

namespace brevant::platform::windows_backend {
namespace {

// One listing call's buffer: some hundreds of entries.
constexpr std::size_t kListChunk = 64 * 1024;

DWORD win32_code(NTSTATUS status) {
  return RtlNtStatusToDosError(status);
}

// The name as the system's counted string; it points into `name`, which must outlive it.
UNICODE_STRING counted(std::wstring_view name) {
  UNICODE_STRING out{};
  out.Buffer = const_cast<wchar_t*>(name.data());
  // Lengths count bytes, without a terminator: `abc` gives 6. The narrowing holds only because
  // `open_below` checks the size first.
  out.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  out.MaximumLength = out.Length;
  return out;
}

}  // namespace

Result<Handle> open_below(HANDLE folder, std::wstring_view name, const BelowFolder& how,
                          DWORD* error) {
  // The counted string's length has 16 bits: 32767 units make 65534 bytes and pass, while 32768
  // make 65536, which would wrap to 0.
  if (name.size() * sizeof(wchar_t) > 0xFFFF)
    return fail(os_error_text(ERROR_FILENAME_EXCED_RANGE));
  UNICODE_STRING text = counted(name);
  OBJECT_ATTRIBUTES object{};
  // Names compare without case, as they do in every Win32 path.
  InitializeObjectAttributes(&object, &text, OBJ_CASE_INSENSITIVE, folder, how.security);
  IO_STATUS_BLOCK io{};
  HANDLE opened = nullptr;
  // The two additions belong together: synchronous I/O requires SYNCHRONIZE access, and it makes
  // later calls on the handle finish before they return.
  NTSTATUS status = NtCreateFile(&opened, how.access | SYNCHRONIZE, &object, &io, nullptr,
                                 how.attributes, how.share, how.disposition,
                                 how.options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  if (status < 0) {
    DWORD code = win32_code(status);
    if (error != nullptr) *error = code;
    return fail(os_error_text(code));
  }
  return Handle(opened);
}

Status rename_below(HANDLE file, HANDLE folder, std::wstring_view name) {
  const std::size_t bytes = name.size() * sizeof(wchar_t);
  // Room for the fixed part, the name and one more unit, which stays zero because the vector
  // starts zeroed. For `a.txt` FileNameLength is 10, without that unit.
  std::vector<unsigned char> buffer(offsetof(FILE_RENAME_INFORMATION, FileName) + bytes +
                                    sizeof(wchar_t));
  auto* rename = reinterpret_cast<FILE_RENAME_INFORMATION*>(buffer.data());
  rename->ReplaceIfExists = FALSE;
  rename->RootDirectory = folder;
  rename->FileNameLength = static_cast<ULONG>(bytes);
  std::memcpy(rename->FileName, name.data(), bytes);
  IO_STATUS_BLOCK io{};
  // The native call: the Win32 one does not take a root folder everywhere.
  NTSTATUS status = NtSetInformationFile(file, &io, rename, static_cast<ULONG>(buffer.size()),
                                         FileRenameInformation);
  if (status < 0) return fail(os_error_text(win32_code(status)));
  return {};
}

Result<std::vector<DirEntry>> list_held(HANDLE folder) {
  std::vector<DirEntry> out;
  std::vector<unsigned char> buffer(kListChunk);
  FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;
  for (;;) {
    if (!::GetFileInformationByHandleEx(folder, kind, buffer.data(),
                                        static_cast<DWORD>(buffer.size()))) {
      if (::GetLastError() == ERROR_NO_MORE_FILES) return out;
      return fail(last_os_error());
    }
    // The first call rewinds the handle and later ones carry on from there; keeping the restart
    // class would read the first chunk for ever. The position belongs to the handle, so two
    // listings must not use one at the same time.
    kind = FileIdBothDirectoryInfo;
    for (std::size_t at = 0;;) {
      // Only the fixed part is copied, so `entry.FileName` is not filled. The name comes from the
      // buffer by its length in bytes, as it has no terminator.
      FILE_ID_BOTH_DIR_INFO entry;
      std::memcpy(&entry, buffer.data() + at, offsetof(FILE_ID_BOTH_DIR_INFO, FileName));
      std::wstring name(entry.FileNameLength / sizeof(wchar_t), L'\0');
      std::memcpy(name.data(), buffer.data() + at + offsetof(FILE_ID_BOTH_DIR_INFO, FileName),
                  name.size() * sizeof(wchar_t));
      if (name != L"." && name != L"..") {
        // For a reparse point the listing gives its tag in place of the size of its attributes.
        out.push_back(DirEntry{narrow(name), kind_of(entry.FileAttributes, entry.EaSize)});
      }
      if (entry.NextEntryOffset == 0) break;
      at += entry.NextEntryOffset;
    }
  }
}

}  // namespace brevant::platform::windows_backend
