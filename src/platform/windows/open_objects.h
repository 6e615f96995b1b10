// What the Windows backend holds open for quarantine and putting back: folders and files by
// handle. Shared by open_folders.cpp and open_entries.cpp.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/windows/handle.h"

namespace brevant::platform::windows_backend {

// Others may read, write, rename and remove a file while this program has it open.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// An entry itself, never what a reparse point in its place stands for; with the rights an
// administrator's backup and restore privileges give, where the token has them switched on.
constexpr ULONG kItself = FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT;

// The facts of an opened file or folder, from its handle (opened with READ_CONTROL).
Result<EntryFacts> facts_of(HANDLE handle);
// The identity a FILE_ID_INFO gives: the volume and the whole 128-bit file ID.
void take_file_id(const FILE_ID_INFO& id, EntryFacts& facts);
// A name for use below a held folder: one component a Win32 path reads as it is written.
Result<std::wstring> entry_name(const std::string& name);
// Sets a file's attributes through its handle (opened with FILE_WRITE_ATTRIBUTES).
Status set_attributes(HANDLE file, DWORD attributes);
// Marks the file to go when its last handle closes, or takes the mark away again.
Status set_delete_on_close(HANDLE file, bool remove);
// Marks the file for deletion through its handle, taking away a read-only mark first (as
// unlinking on Linux ignores the file's own mode).
Status delete_through(HANDLE file);

// The name a copy bears while it is written: "<final name>.<12 hex>.tmp", the final name cut so
// that the whole fits 255 UTF-16 units.
Result<std::wstring> temporary_name(std::wstring_view final_name);

class WindowsOpenFolder final : public OpenFolder {
 public:
  WindowsOpenFolder(std::string path, std::vector<Handle> chain)
      : path_(std::move(path)), chain_(std::move(chain)) {}

  const std::string& path() const override { return path_; }
  HANDLE handle() const { return chain_.back().get(); }

  Result<FileInfo> entry(const std::string& name) override;
  Result<std::vector<DirEntry>> list() override;
  Result<EntryFacts> facts() override { return facts_of(handle()); }
  Result<std::string> real_path() override;
  // Removes the folders opening this one made, through the handles held (the folder is of no
  // use afterwards when it was one of them).
  void remove_made() override;

  std::vector<std::size_t> made;  // the places in the chain of the folders made, top down

 private:
  std::string path_;
  std::vector<Handle> chain_;  // from the root down (or the folder alone); the last is the folder
};

// A regular file held by handle. A new file (`new_entry`) knows the folder it is to be named
// in, its final name and its temporary name.
class WindowsOpenEntry final : public OpenEntry {
 public:
  explicit WindowsOpenEntry(Handle file) : file_(std::move(file)) {}

  HANDLE handle() const { return file_.get(); }
  Result<EntryFacts> facts() override { return facts_of(handle()); }
  void close() { file_.reset(); }

  Handle folder;  // the folder it was made in, for its name
  std::wstring final_name;
  std::wstring temporary_name;
  bool named = false;

 private:
  Handle file_;
};

Result<WindowsOpenFolder*> windows_folder(OpenFolder& folder);
Result<WindowsOpenEntry*> windows_entry(OpenEntry& file);

}  // namespace brevant::platform::windows_backend
