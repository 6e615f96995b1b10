// Which of a program's remote ends are known attack addresses, and the temporary-folder paths a
// command line names.
#include <algorithm>

#include "watch/state/watch_state.h"

namespace brevant {

bool is_advisory_address(const WatchState& state, std::string_view address) {
  return on_advisory_list(address) ||
         std::ranges::any_of(state.fleet_indicators, [&](const FleetIndicator& indicator) {
           return indicator.address == address;
         });
}

std::vector<std::string> advisory_hits(const WatchState& state,
                                       std::span<const RemoteEndpoint> remotes) {
  std::vector<std::string> hits;
  for (const RemoteEndpoint& remote : remotes)
    if (is_advisory_address(state, remote.address)) hits.push_back(remote.address);
  return hits;
}

std::set<std::string> unix_temp_paths(std::string_view command_line) {
  std::set<std::string> paths;
  for (std::string_view path : UNIX_TEMP_PATH.find_all(command_line)) paths.emplace(path);
  return paths;
}

}  // namespace brevant
