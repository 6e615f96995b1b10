// The owner's hand-over files: the command line writes trusted.json, decisions.json and
// confirmed.json; the standalone run loop reads them. Each is replaced whole through a unique
// temporary file, and read-modify-write happens under the state folder's lock, so neither the
// agent nor a second command ever meets half a file or loses an entry.
#pragma once

#include <optional>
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

// decisions.json as the run loop takes it: moved to a name of its own first
// ("decisions.json.taken-" and 16 hex digits), so a decision the owner writes meanwhile lands in
// a new file; the taken file is deleted only once its decisions are applied, so one that a crash
// left behind can be applied at the next start.
struct TakenDecisions {
  std::string path;  // the taken file
  Json decisions;
};

// Takes decisions.json. Nothing when there is no file or its text is no JSON; such a file goes
// back where it was unless a new one has taken its place.
std::optional<TakenDecisions> take_decisions(std::string_view state_folder);

// The taken files a run left behind, oldest first, each read as `take_decisions` reads its own.
std::vector<TakenDecisions> left_decisions(std::string_view state_folder);

// Deletes a taken file whose decisions were applied.
void finish_decisions(const TakenDecisions& taken);

}  // namespace brevant
