// The group pauses freeze in: one per state folder, so the runs and `forget` of one folder find
// what an earlier run froze, and two agents of other folders never touch each other's.
#include <string_view>

#include "base/random_hex.h"
#include "base/sha256.h"
#include "watch/state/watch_state.h"

namespace brevant {
namespace {

// The digits of the folder's digest in the group's name: enough that two folders never share one.
constexpr std::size_t kNameDigestBytes = 8;

}  // namespace

std::string pause_group_name(const std::string& state_folder) {
  Result<std::string> full = platform::files().full_path(state_folder);
  Sha256Digest digest = sha256(full ? *full : state_folder);
  return "brevant-" +
         to_hex(std::string_view(reinterpret_cast<const char*>(digest.data()), kNameDigestBytes));
}

void claim_pause_group(const WatchState& state, const std::string& state_folder, bool freeze) {
  std::vector<std::pair<uint32_t, uint64_t>> listed;
  for (const std::vector<PausedEntry>* cases : {&state.paused_loaded, &state.paused}) {
    for (const PausedEntry& entry : *cases)
      listed.insert(listed.end(), entry.members.begin(), entry.members.end());
  }
  platform::processes().use_pause_group(pause_group_name(state_folder), freeze, listed);
}

}  // namespace brevant
