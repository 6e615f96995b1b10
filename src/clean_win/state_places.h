// The folders the clean-up and `restore` use under the state folder (cleanup/, quarantine/,
// quarantine/<case>): reached from the state folder without following a link, and used only
// while they belong to the agent's user and no one else can write to them.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/platform.h"

namespace brevant {

// The folder below the state folder that `names` lead to, each checked as the state folder is;
// with `make` missing ones are made for the agent alone.
Result<std::unique_ptr<platform::OpenFolder>> open_state_place(
    std::string_view state_folder, std::initializer_list<std::string_view> names, bool make);

// True when a folder held open is the state folder or lies inside it, judged on the real
// folders (links resolved), not on the text of their paths; true also when that cannot be told.
bool lies_in_state_folder(platform::OpenFolder& folder, std::string_view state_folder);

}  // namespace brevant
