// The owner's hand-over files: the command line writes trusted.json, decisions.json and
// confirmed.json; the standalone run loop reads them. Each is replaced whole through a unique
// temporary file, and read-modify-write happens under the state folder's lock, so neither the
// agent nor a second command ever meets half a file or loses an entry.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace brevant {

inline constexpr std::string_view kTrustedFile = "trusted.json";
inline constexpr std::string_view kDecisionsFile = "decisions.json";
inline constexpr std::string_view kConfirmedFile = "confirmed.json";
inline constexpr std::size_t kConfirmedLimit = 2000;

// The elements of the JSON array in the file; empty when it is missing, unreadable, not JSON or
// not an array.
std::vector<Json> read_json_array(const std::string& path);

// Hands a verdict ("trust", "stop" or "release") on a case to the running agent.
Status trust_case(std::string_view state_folder, std::string_view case_id, std::string_view word);

// Marks a case as a confirmed attack.
Status confirm_case(std::string_view state_folder, std::string_view case_id);

}  // namespace brevant
