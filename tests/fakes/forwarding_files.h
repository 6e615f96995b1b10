// A file system that hands every call on to another: a test or benchmark derives from it and
// overrides only the calls it watches or changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace brevant::testing {

// Each call passes its arguments on unchanged and returns the inner result as it is. An override
// sees only calls made through this object: whatever inner_ calls on itself stays inside inner_. A
// derived class that must catch an effect therefore has to override every call that can cause it.
class ForwardingFiles : public platform::FileSystem {
 public:
  // Only a reference is kept, so the inner file system must outlive this object.
  explicit ForwardingFiles(platform::FileSystem& inner) : inner_(inner) {}

  // Whole-file reads do not pass through read_range here. A test that counts reads has to watch
  // read_file, read_range, read_file_no_follow and read_entry separately.
  Result<std::string> read_file(const std::string& path) override {
    return inner_.read_file(path);
  }
  Result<std::string> read_range(const std::string& path, uint64_t offset,
                                 std::size_t max) override {
    return inner_.read_range(path, offset, max);
  }

  // Three outcomes pass through and an override should keep them apart: an error, success with an
  // empty optional, and success with text.
  Result<std::optional<std::string>> read_file_no_follow(const std::string& path, std::size_t max,
                                                         bool tail) override {
    return inner_.read_file_no_follow(path, max, tail);
  }

  Result<platform::FileInfo> stat(const std::string& path, bool follow) override {
    return inner_.stat(path, follow);
  }
  // The sync flag goes along with the write and sync_file is not called from here, so a test that
  // watches syncs must look at this flag as well.
  Status write_file(const std::string& path, std::string_view bytes, bool sync) override {
    return inner_.write_file(path, bytes, sync);
  }
  Status append_file(const std::string& path, std::string_view bytes) override {
    return inner_.append_file(path, bytes);
  }
  // Renames can also arrive through rename_no_replace and rename_entry; failing this call alone
  // leaves those two working.
  Status rename(const std::string& from, const std::string& to) override {
    return inner_.rename(from, to);
  }
  Status sync_folder(const std::string& path) override { return inner_.sync_folder(path); }
  Status sync_file(const std::string& path) override { return inner_.sync_file(path); }
  Status check_private_folder(const std::string& path) override {
    return inner_.check_private_folder(path);
  }
  Status copy_permissions(const std::string& model, const std::string& path) override {
    return inner_.copy_permissions(model, path);
  }
  Status copy_file(const std::string& from, const std::string& to) override {
    return inner_.copy_file(from, to);
  }
  // Removal has four entry points: this one, remove_tree, remove_empty_folder and remove_entry.
  // None of them calls another at this level.
  Status remove_file(const std::string& path) override { return inner_.remove_file(path); }
  Status remove_tree(const std::string& path) override { return inner_.remove_tree(path); }
  Status create_directories(const std::string& path, bool owner_only) override {
    return inner_.create_directories(path, owner_only);
  }
  Result<std::vector<platform::DirEntry>> list_directory(const std::string& path) override {
    return inner_.list_directory(path);
  }
  Status set_read_only(const std::string& path, bool read_only) override {
    return inner_.set_read_only(path, read_only);
  }
  Status set_owner_only(const std::string& path) override { return inner_.set_owner_only(path); }
  Result<std::string> read_link(const std::string& path) override { return inner_.read_link(path); }
  Result<std::string> full_path(const std::string& path) override { return inner_.full_path(path); }
  // The lock comes from inner_ and ownership goes straight to the caller; nothing is remembered
  // here.
  Result<std::unique_ptr<platform::FileLock>> lock_file(const std::string& path) override {
    return inner_.lock_file(path);
  }
  Result<std::unique_ptr<platform::FileLock>> try_lock_private_file(
      const std::string& path) override {
    return inner_.try_lock_private_file(path);
  }
  Status keep_program_file(const std::string& program, const std::string& old) override {
    return inner_.keep_program_file(program, old);
  }
  Status rename_no_replace(const std::string& from, const std::string& to) override {
    return inner_.rename_no_replace(from, to);
  }
  Status copy_file_exclusive(const std::string& from, const std::string& to) override {
    return inner_.copy_file_exclusive(from, to);
  }
  Status remove_empty_folder(const std::string& path) override {
    return inner_.remove_empty_folder(path);
  }
  // The folder handed out is the one inner_ made, without a wrapper, and the calls below pass such
  // handles back to inner_. A derived class that returns an OpenFolder of its own must also
  // override the calls that take one, or inner_ receives an object it did not make.
  Result<std::unique_ptr<platform::OpenFolder>> open_folder(const std::string& path,
                                                            platform::FolderWay way) override {
    return inner_.open_folder(path, way);
  }
  // Both folders go to the same inner_, so a handle obtained from another file system does not
  // belong here.
  Status rename_entry(platform::OpenFolder& from, const std::string& name, platform::OpenFolder& to,
                      const std::string& to_name) override {
    return inner_.rename_entry(from, name, to, to_name);
  }
  Status remove_entry(platform::OpenFolder& folder, const std::string& name) override {
    return inner_.remove_entry(folder, name);
  }
  // The plain string leaves no room for an error, so an override can change the answer but cannot
  // inject a failure.
  std::string own_owner() override { return inner_.own_owner(); }
  Result<std::unique_ptr<platform::OpenFolder>> open_child_folder(platform::OpenFolder& parent,
                                                                  const std::string& name,
                                                                  bool make) override {
    return inner_.open_child_folder(parent, name, make);
  }
  Status check_private(platform::OpenFolder& folder) override {
    return inner_.check_private(folder);
  }
  Result<std::unique_ptr<platform::FoundEntry>> find_entry(platform::OpenFolder& folder,
                                                           const std::string& name) override {
    return inner_.find_entry(folder, name);
  }
  // An entry can be opened in two ways: find_entry followed by this call, or open_entry in one
  // step. A test that watches openings needs to override both.
  Result<std::unique_ptr<platform::OpenEntry>> open_found(platform::FoundEntry& found,
                                                          bool wait) override {
    return inner_.open_found(found, wait);
  }
  // The callback runs under the control of inner_. If it reads through this object, those reads
  // still meet the overrides of the derived class. An error and a result of false are different
  // answers, and both pass through.
  Result<bool> read_steady(platform::OpenEntry& file,
                           const std::function<Status()>& read) override {
    return inner_.read_steady(file, read);
  }
  Result<std::unique_ptr<platform::OpenEntry>> open_entry(platform::OpenFolder& folder,
                                                          const std::string& name) override {
    return inner_.open_entry(folder, name);
  }
  Status set_open_permissions(platform::OpenEntry& file, uint32_t bits) override {
    return inner_.set_open_permissions(file, bits);
  }
  Status set_open_owner(platform::OpenEntry& file, const std::string& owner,
                        const std::string& group) override {
    return inner_.set_open_owner(file, owner, group);
  }
  Result<std::unique_ptr<platform::OpenEntry>> new_entry(platform::OpenFolder& folder,
                                                         const std::string& final_name) override {
    return inner_.new_entry(folder, final_name);
  }
  Result<std::string> read_entry(platform::OpenEntry& file, uint64_t offset,
                                 std::size_t max) override {
    return inner_.read_entry(file, offset, max);
  }
  // The bytes are copied inside inner_, so they do not show up in an override of read_entry.
  Status copy_content(platform::OpenEntry& from, platform::OpenEntry& to) override {
    return inner_.copy_content(from, to);
  }
  Status sync_entry(platform::OpenEntry& file) override { return inner_.sync_entry(file); }
  Status name_entry(platform::OpenEntry& file) override { return inner_.name_entry(file); }
  Status discard_entry(platform::OpenEntry& file) override { return inner_.discard_entry(file); }

 protected:
  // Protected so that an override can do its own work and then forward, or skip the forwarding to
  // fail a call before inner_ has changed anything.
  platform::FileSystem& inner_;
};

}  // namespace brevant::testing
