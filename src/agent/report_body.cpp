// The body of a report and the "mesh" facts gathered for it under the watch-state lock.
#include <algorithm>
#include <tuple>

#include "agent/enrolled.h"

namespace brevant {
namespace {

constexpr double kTableAge = 3600;
constexpr std::size_t kMaxAddresses = 8;
constexpr std::size_t kMaxPeers = 60;

// Works on a table whose mapped value is a time in seconds and erases from the caller's table
// itself. The comparison is strict: with now at 10000, an entry from 6400 stays and one from 6399
// goes. An entry stamped later than now has a negative age and stays.
template <class Table>
void prune(Table& table, double now) {
  std::erase_if(table, [now](const auto& entry) { return now - entry.second > kTableAge; });
}

// The act flag outranks strength: without it the word is "report" even at strength 2. With it, a
// strength other than 1 or 2 gives "pause".
std::string responds_word(const WatchState& state) {
  if (!state.act) return "report";
  if (state.strength == 2) return "kill";
  if (state.strength == 1) return "decide";
  return "pause";
}

// The cap keeps the first addresses in byte order, not the ones seen last.
Json own_addresses(const WatchState& state) {
  Json list = Json::array();
  for (const auto& [address, seen] : state.local_addresses) {  // a map: byte order already
    if (list.size() == kMaxAddresses) break;
    list.push_back(address);
  }
  return list;
}

// Copies the table into a vector because a map cannot be reordered by its values. Sorting newest
// first before the cap means that, of 70 peers, the ten seen longest ago are left out.
Json peers(const WatchState& state) {
  std::vector<std::pair<PeerEndpoint, double>> entries(state.peer_endpoints.begin(),
                                                       state.peer_endpoints.end());
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    // Peers seen at the same moment fall back to address, port and direction, so equal tables give
    // the same list and the same cut at the cap.
    if (a.second != b.second) return a.second > b.second;
    return std::tie(a.first.address, a.first.port, a.first.direction) <
           std::tie(b.first.address, b.first.port, b.first.direction);
  });
  Json list = Json::array();
  for (const auto& [peer, seen] : entries) {
    if (list.size() == kMaxPeers) break;
    list.push_back({{"address", peer.address}, {"direction", peer.direction}, {"port", peer.port}});
  }
  return list;
}

// An absent block list or web part counts as zero, so the numeric fields are there in either case.
Json coverage(const WatchState& state, bool privileged) {
  uint64_t blocking = state.applied_block ? state.applied_block->size() : 0;
  uint64_t logs = state.web ? state.web->log_files.size() : 0;
  uint64_t roots = state.web ? state.web->web_roots.size() : 0;
  return {{"block_failed", state.block_failed},
          {"blocking", blocking},
          {"directory_log", privileged},
          {"host_names", !state.watched_hosts.empty() || !state.dns_names.empty()},
          {"privileged", privileged},
          {"process_feed", state.process_feed},
          {"responds", responds_word(state)},
          {"web_folders", roots},
          {"web_logs", logs}};
}

// Starting from an explicit array makes an empty vector come out as [] where a default Json would
// be null.
Json array_of(const std::vector<Json>& items) {
  Json list = Json::array();
  for (const Json& item : items) list.push_back(item);
  return list;
}

}  // namespace

// Changes the state as well as reading it, so the caller's lock must cover the pruning too. Both
// tables are pruned before the lists are built, which keeps stale entries from taking places under
// the caps.
Json gather_mesh(WatchState& state, double now, bool privileged) {
  prune(state.local_addresses, now);
  prune(state.peer_endpoints, now);
  return {{"addresses", own_addresses(state)},
          {"coverage", coverage(state, privileged)},
          {"peers", peers(state)}};
}

// Takes no WatchState: the mesh facts arrive as finished Json in the shape gather_mesh returns, so
// building the body does not read the watch tables again.
Json build_report_body(const std::vector<Json>& cases, const std::vector<Json>& results,
                       const WatchingCounts& watching, const std::string& exits_revision,
                       const Json& mesh, const std::string& policy_revision) {
  Json body = Json::object();
  body["protocol"] = "kestrane-v1";
  body["version"] = std::string(kAgentVersion);
  // The protocol fixes the platform word, whatever system this build runs on.
  body["platform"] = "windows";
  body["cases"] = array_of(cases);
  body["results"] = array_of(results);
  body["exits_have"] = exits_revision;
  body["mesh"] = mesh;
  body["watching"] = {{"connections", watching.connections},
                      {"processes", watching.processes},
                      {"tracked", watching.tracked}};
  body["have"] = policy_revision;
  return body;
}

}  // namespace brevant
