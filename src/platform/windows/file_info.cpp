/*
 * Works out what an open handle refers to and turns the system's attributes, sizes and times into
 * a FileInfo. describe queries the handle and keeps the raw data with the kind that kind_of
 * derives; not_regular and the one-argument info_of then need only that result, not the handle.
 */
#include "platform/windows/file_info.h"

#include "platform/filetime.h"
#include "platform/windows/backend.h"

namespace brevant::platform::windows_backend {
namespace {

int64_t to_filetime(const FILETIME& time) {
  return static_cast<int64_t>(filetime_from_halves(time.dwHighDateTime, time.dwLowDateTime));
}

}  // namespace

FileKind kind_of(DWORD attributes, DWORD reparse_tag) {
  bool link =
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(reparse_tag);
  // Tested before the directory bit: a junction carries that bit as well and would otherwise count
  // as a folder.
  if (link) return FileKind::symlink;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return FileKind::directory;
  return FileKind::file;
}

Result<Opened> describe(HANDLE handle) {
  Opened out;
  DWORD type = ::GetFileType(handle);
  if (type != FILE_TYPE_DISK) {
    // FILE_TYPE_UNKNOWN alone does not prove a failure, so the last error decides.
    if (type == FILE_TYPE_UNKNOWN && ::GetLastError() != NO_ERROR) return fail(last_os_error());
    return out;  // a device, a pipe or a console
  }
  if (!::GetFileInformationByHandle(handle, &out.info)) return fail(last_os_error());
  DWORD tag = 0;
  if ((out.info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    FILE_ATTRIBUTE_TAG_INFO tag_info{};
    if (!::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag_info, sizeof tag_info)) {
      return fail(last_os_error());
    }
    tag = tag_info.ReparseTag;
  }
  out.kind = kind_of(out.info.dwFileAttributes, tag);
  return out;
}

std::optional<std::string> not_regular(const Opened& opened) {
  if (opened.kind == FileKind::symlink) return "is a symbolic link";
  if (opened.kind != FileKind::file) return "is not a regular file";
  return std::nullopt;
}

FileInfo info_of(FileKind kind, DWORD size_high, DWORD size_low, const FILETIME& written,
                 const FILETIME& created, DWORD attributes) {
  FileInfo info;
  info.kind = kind;
  // Widened before the shift, as shifting a 32-bit value by 32 is undefined; high 1 and low 5 give
  // 4294967301.
  info.size = (static_cast<uint64_t>(size_high) << 32) | size_low;
  info.modified = to_filetime(written);
  if (created.dwHighDateTime != 0 || created.dwLowDateTime != 0) {
    info.created = to_filetime(created);
  }
  info.read_only = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
  info.permissions = info.read_only ? 0444 : 0666;
  return info;
}

FileInfo info_of(const Opened& opened) {
  // For this kind describe leaves info zeroed, so no size, time or permissions are derived from
  // it.
  if (opened.kind == FileKind::other) {
    FileInfo info;
    info.kind = FileKind::other;
    return info;
  }
  const BY_HANDLE_FILE_INFORMATION& data = opened.info;
  return info_of(opened.kind, data.nFileSizeHigh, data.nFileSizeLow, data.ftLastWriteTime,
                 data.ftCreationTime, data.dwFileAttributes);
}

}  // namespace brevant::platform::windows_backend
