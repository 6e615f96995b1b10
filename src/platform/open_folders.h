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
Status rename_between(OpenFolder& from, const std::string& name, OpenFolder& to,
                      const std::string& to_name);
Status remove_in(OpenFolder& folder, const std::string& name);
std::string running_owner();

Result<std::unique_ptr<OpenEntry>> open_entry_in(OpenFolder& folder, const std::string& name);
Status set_permissions_of(OpenEntry& file, uint32_t bits);
Status set_owner_of(OpenEntry& file, const std::string& owner, const std::string& group);
Result<std::unique_ptr<OpenEntry>> new_entry_in(OpenFolder& folder, const std::string& final_name);
Result<std::string> read_entry_of(OpenEntry& file, uint64_t offset, std::size_t max);
Status copy_content_of(OpenEntry& from, OpenEntry& to);
Status sync_entry_of(OpenEntry& file);
Status name_entry_of(OpenEntry& file);
Status discard_entry_of(OpenEntry& file);

}  // namespace brevant::platform
