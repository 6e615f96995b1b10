// Folders held open, files opened themselves, and the moves and changes that act through them
// (quarantine and putting back): what each backend's `FileSystem` hands on for `open_folder` and
// the entry operations. The backend of the build defines them (linux/open_folders.cpp and
// linux/open_entries.cpp, or their windows/ counterparts).
#pragma once

#include <memory>
#include <string>

#include "platform/platform.h"

namespace brevant::platform {

Result<std::unique_ptr<OpenFolder>> open_folder_at(const std::string& path, FolderWay way);
Result<std::unique_ptr<OpenFolder>> open_child_in(OpenFolder& parent, const std::string& name,
                                                  bool make);
Status check_private_in(OpenFolder& folder);
// Works within one file system only. When is_across_file_systems recognises the error, the content
// may be copied instead, through new_entry_in and copy_content_of; after other errors it may not.
Status rename_between(OpenFolder& from, const std::string& name, OpenFolder& to,
                      const std::string& to_name);
Status remove_in(OpenFolder& folder, const std::string& name);
// The text has the form of EntryFacts::owner, so the two can be compared as strings: user id 1000
// on Linux is "1000" in both.
std::string running_owner();

Result<std::unique_ptr<OpenEntry>> open_entry_in(OpenFolder& folder, const std::string& name);
Result<std::unique_ptr<FoundEntry>> find_entry_in(OpenFolder& folder, const std::string& name);
// The second step after find_entry_in. It takes the held file and no name, so another file put at
// that name in between is not the one opened.
Result<std::unique_ptr<OpenEntry>> open_found_of(FoundEntry& found, bool wait);
// Callers keep two outcomes apart: false means the bytes may have changed during the reading,
// while an error is the one `read` itself returned.
Result<bool> read_steady_of(OpenEntry& file, const std::function<Status()>& read);
Status set_permissions_of(OpenEntry& file, uint32_t bits);
// On Linux a change of owner can clear the set-user-ID and set-group-ID bits, so a caller that
// restores both sets the owner first and the permissions after it.
Status set_owner_of(OpenEntry& file, const std::string& owner, const std::string& group);
// The final name is given here because name_entry_of later takes the file alone. Filling and
// syncing the file before naming it means the name appears only on content already on disk; a file
// given up before that goes to discard_entry_of.
Result<std::unique_ptr<OpenEntry>> new_entry_in(OpenFolder& folder, const std::string& final_name);
// A caller reads on by adding the size of each answer to `offset`: 10000 bytes with a `max` of
// 4096 come as 4096, 4096 and 1808.
Result<std::string> read_entry_of(OpenEntry& file, uint64_t offset, std::size_t max);
Status copy_content_of(OpenEntry& from, OpenEntry& to);
Status sync_entry_of(OpenEntry& file);
Status name_entry_of(OpenEntry& file);
Status discard_entry_of(OpenEntry& file);

// The calls of `FileSystem` that act through held folders and opened files, handed on to the
// functions above: both backends' file systems take them from here.
class FilesThroughOpenFolders : public FileSystem {
 public:
  // The functions above bear other names than these methods because an unqualified call in here
  // finds a member of the same name first and would call itself. The class stays abstract: a
  // backend still has to supply the calls that take plain paths, such as stat.
  Result<std::unique_ptr<OpenFolder>> open_folder(const std::string& path, FolderWay way) override {
    return open_folder_at(path, way);
  }
  Status rename_entry(OpenFolder& from, const std::string& name, OpenFolder& to,
                      const std::string& to_name) override {
    return rename_between(from, name, to, to_name);
  }
  Status remove_entry(OpenFolder& folder, const std::string& name) override {
    return remove_in(folder, name);
  }
  std::string own_owner() override { return running_owner(); }
  Result<std::unique_ptr<OpenFolder>> open_child_folder(OpenFolder& parent, const std::string& name,
                                                        bool make) override {
    return open_child_in(parent, name, make);
  }
  Status check_private(OpenFolder& folder) override { return check_private_in(folder); }
  Result<std::unique_ptr<OpenEntry>> open_entry(OpenFolder& folder,
                                                const std::string& name) override {
    return open_entry_in(folder, name);
  }
  Result<std::unique_ptr<FoundEntry>> find_entry(OpenFolder& folder,
                                                 const std::string& name) override {
    return find_entry_in(folder, name);
  }
  Result<std::unique_ptr<OpenEntry>> open_found(FoundEntry& found, bool wait) override {
    return open_found_of(found, wait);
  }
  Result<bool> read_steady(OpenEntry& file, const std::function<Status()>& read) override {
    return read_steady_of(file, read);
  }
  Status set_open_permissions(OpenEntry& file, uint32_t bits) override {
    return set_permissions_of(file, bits);
  }
  Status set_open_owner(OpenEntry& file, const std::string& owner,
                        const std::string& group) override {
    return set_owner_of(file, owner, group);
  }
  Result<std::unique_ptr<OpenEntry>> new_entry(OpenFolder& folder,
                                               const std::string& final_name) override {
    return new_entry_in(folder, final_name);
  }
  Result<std::string> read_entry(OpenEntry& file, uint64_t offset, std::size_t max) override {
    return read_entry_of(file, offset, max);
  }
  Status copy_content(OpenEntry& from, OpenEntry& to) override { return copy_content_of(from, to); }
  Status sync_entry(OpenEntry& file) override { return sync_entry_of(file); }
  Status name_entry(OpenEntry& file) override { return name_entry_of(file); }
  Status discard_entry(OpenEntry& file) override { return discard_entry_of(file); }
};

}  // namespace brevant::platform
