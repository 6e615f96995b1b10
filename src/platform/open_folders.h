// Folders held open, and the moves that act through them (quarantine and putting back): what
// each backend's `FileSystem` hands on for `open_folder` and the entry operations. The backend
// of the build defines them (linux/open_folders.cpp or windows/open_folders.cpp).
#pragma once

#include <memory>
#include <string>

#include "platform/platform.h"

namespace brevant::platform {

Result<std::unique_ptr<OpenFolder>> open_folder_at(const std::string& path, FolderWay way);
Status rename_between(OpenFolder& from, const std::string& name, OpenFolder& to,
                      const std::string& to_name);
Status copy_between(OpenFolder& from, const std::string& name, OpenFolder& to,
                    const std::string& to_name);
Status remove_in(OpenFolder& folder, const std::string& name);
Status set_permissions_in(OpenFolder& folder, const std::string& name, uint32_t bits);

}  // namespace brevant::platform
