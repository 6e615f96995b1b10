// Files for tests: the real file system (tests work in temporary folders), with failures that a
// test can inject, since permissions cannot make a root-run test fail.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace brevant::fakes {

class FakeFiles final : public platform::FileSystem {
 public:
  // Makes every `operation` ("stat", "read", "write", "append", "rename", "copy", "remove",
  // "remove_tree", "mkdir", "sync_folder", "sync_file", "private", "list", "read_only",
  // "owner_only", "permissions", "read_link", "full_path", "lock", "rename_no_replace",
  // "copy_exclusive", "rmdir") on a path containing `path_part` fail with `error`. Renames and
  // copies match `to`; the two that never replace match either path. The operations through open
  // folders and open files match the folder's path joined with the name: "open_folder",
  // "open_child", "private", "open_entry"; "rename_no_replace" (either side) and "remove" for the
  // entries; for files held open "read", "entry_permissions", "entry_owner", "sync_entry",
  // "name_entry", "copy_exclusive" for a copy ("new_entry" with the final name, "copy_content" with
  // either file).
  void fail(std::string operation, std::string path_part, std::string error = "injected failure");
  void clear_failures();
  // Runs `hook` at the start of every move or copy that never replaces (by path or through open
  // folders), after the caller has checked what it moves: a test swaps a folder for a link there.
  void before_move(std::function<void()> hook);
  // Runs `hook` before and after (`done`) every write, "permissions", "owner_only", remove,
  // rename and "keep_program" (the program file kept at its old name; matched by `to`, as renames
  // are): a test ends the work at any step there, as a kill would, by throwing, or changes the
  // file system between a look and a step.
  using StepHook =
      std::function<void(std::string_view operation, const std::string& path, bool done)>;
  void on_step(StepHook hook);
  // Keeps the program file aside as the Windows backend does: moved, so the program path stays
  // empty until the new file is in (else the backend of the machine the tests run on).
  std::atomic<bool> moves_program_aside{false};

  // Runs `hook` with the operation's name ("open_entry", "rename_entry", "remove_entry",
  // "entry_permissions", "entry_owner", "new_entry", "copy_content", "sync_entry", "name_entry",
  // "discard_entry") at the start of each operation on open folders' entries and open files: a
  // test ends the process there to see what a crash at that step leaves.
  void before_entry_step(std::function<void(std::string_view)> hook);
  Result<platform::FileInfo> stat(const std::string& path, bool follow) override;
  Result<std::string> read_file(const std::string& path) override;
  Result<std::string> read_range(const std::string& path, uint64_t offset,
                                 std::size_t max) override;
  Result<std::optional<std::string>> read_file_no_follow(const std::string& path, std::size_t max,
                                                         bool tail) override;
  Status write_file(const std::string& path, std::string_view bytes, bool sync) override;
  Status append_file(const std::string& path, std::string_view bytes) override;
  Status rename(const std::string& from, const std::string& to) override;
  Status sync_folder(const std::string& path) override;
  Status sync_file(const std::string& path) override;
  Status check_private_folder(const std::string& path) override;
  Status copy_file(const std::string& from, const std::string& to) override;
  Status remove_file(const std::string& path) override;
  Status remove_tree(const std::string& path) override;
  Status create_directories(const std::string& path, bool owner_only) override;
  Result<std::vector<platform::DirEntry>> list_directory(const std::string& path) override;
  Status set_read_only(const std::string& path, bool read_only) override;
  Status set_owner_only(const std::string& path) override;
  Status copy_permissions(const std::string& model, const std::string& path) override;
  Result<std::string> read_link(const std::string& path) override;
  Result<std::string> full_path(const std::string& path) override;
  Result<std::unique_ptr<platform::FileLock>> lock_file(const std::string& path) override;
  // The install lock fails as "lock" does.
  Result<std::unique_ptr<platform::FileLock>> try_lock_private_file(
      const std::string& path) override;
  // Fails as a "rename" to `old` does.
  Status keep_program_file(const std::string& program, const std::string& old) override;
  Status rename_no_replace(const std::string& from, const std::string& to) override;
  Status copy_file_exclusive(const std::string& from, const std::string& to) override;
  Status remove_empty_folder(const std::string& path) override;
  Result<std::unique_ptr<platform::OpenFolder>> open_folder(const std::string& path,
                                                            platform::FolderWay way) override;
  Status rename_entry(platform::OpenFolder& from, const std::string& name, platform::OpenFolder& to,
                      const std::string& to_name) override;
  Status remove_entry(platform::OpenFolder& folder, const std::string& name) override;
  std::string own_owner() override;
  Result<std::unique_ptr<platform::OpenFolder>> open_child_folder(platform::OpenFolder& parent,
                                                                  const std::string& name,
                                                                  bool make) override;
  Status check_private(platform::OpenFolder& folder) override;
  Result<std::unique_ptr<platform::OpenEntry>> open_entry(platform::OpenFolder& folder,
                                                          const std::string& name) override;
  // Fails as "open_entry" does.
  Result<std::unique_ptr<platform::FoundEntry>> find_entry(platform::OpenFolder& folder,
                                                           const std::string& name) override;
  Result<std::unique_ptr<platform::OpenEntry>> open_found(platform::FoundEntry& found,
                                                          bool wait) override;
  Result<bool> read_steady(platform::OpenEntry& file,
                           const std::function<Status()>& read) override;
  Status set_open_permissions(platform::OpenEntry& file, uint32_t bits) override;
  Status set_open_owner(platform::OpenEntry& file, const std::string& owner,
                        const std::string& group) override;
  Result<std::unique_ptr<platform::OpenEntry>> new_entry(platform::OpenFolder& folder,
                                                         const std::string& final_name) override;
  Result<std::string> read_entry(platform::OpenEntry& file, uint64_t offset,
                                 std::size_t max) override;
  Status copy_content(platform::OpenEntry& from, platform::OpenEntry& to) override;
  Status sync_entry(platform::OpenEntry& file) override;
  Status name_entry(platform::OpenEntry& file) override;
  Status discard_entry(platform::OpenEntry& file) override;

 private:
  struct Failure {
    std::string operation, path_part, error;
  };
  // The injected error for this operation on this path, if any.
  std::optional<std::string> injected(std::string_view operation, const std::string& path);
  void run_move_hook();
  // Does `act` between the step hook's two calls (the second only when it was done).
  Status step(std::string_view operation, const std::string& path,
              const std::function<Status()>& act);
  void run_entry_hook(std::string_view operation);

  std::mutex mutex_;
  std::vector<Failure> failures_;
  std::function<void()> move_hook_;
  StepHook step_hook_;
  std::function<void(std::string_view)> entry_hook_;
};

}  // namespace brevant::fakes
