// The converters that turn the watch cycle's records into a case's evidence, and the tokens of
// a command line.
#include <algorithm>

#include "base/clip_text.h"
#include "base/fixed_regex.h"
#include "base/unicode.h"
#include "watch/state/watch_state.h"

namespace brevant {
namespace {

// These functions read the records they are given and build new values, leaving the watch state
// untouched. Outgoing remotes and incoming peers go through one helper, so both have the same four
// members and differ in direction, names and whose port is given. Public addresses alone pass in
// either case, and lists are cut to fixed or caller-given limits.
constinit const FixedPattern COMMAND_TOKEN(R"re([a-z0-9_./:-]{2,})re");

constexpr std::size_t kPeersLooked = 2;
constexpr std::size_t kNamesShown = 2;
constexpr std::size_t kShapesPerProgram = 300;

Json remote_json(std::string_view address, std::string_view direction, Json names, uint16_t port) {
  return Json{{"address", clip_text(address, 60)},
              {"direction", direction},
              {"names", std::move(names)},
              {"port", port}};
}

}  // namespace

// Signals of other categories are dropped here; all_signals_to_json keeps them.
std::vector<Json> signal_to_json(std::span<const Signal> signals) {
  std::vector<Json> out;
  for (const Signal& signal : signals)
    if (signal.category == "antivirus" || signal.category == "behaviour") out.push_back(signal);
  return out;
}

std::vector<Json> all_signals_to_json(std::span<const Signal> signals) {
  return std::vector<Json>(signals.begin(), signals.end());
}

std::vector<Json> remotes_to_json(std::span<const RemoteEndpoint> remotes, std::size_t limit) {
  std::vector<Json> out;
  for (const RemoteEndpoint& remote : remotes) {
    // The limit counts entries kept, so addresses that are not public use up none of it.
    if (out.size() >= limit) break;
    if (!is_public_address(remote.address)) continue;
    // Sorting a copy leaves the record as it was and makes the names shown independent of their
    // order in it.
    std::vector<std::string> sorted = remote.names;
    std::ranges::sort(sorted);
    Json names = Json::array();
    for (std::size_t i = 0; i < sorted.size() && i < kNamesShown; ++i)
      names.push_back(clip_text(sorted[i], 120));
    out.push_back(remote_json(remote.address, "out", std::move(names), remote.port));
  }
  return out;
}

std::vector<Json> connection_to_json(const InboundPort& listener, std::size_t limit) {
  std::vector<Json> out;
  // The bound is on peers looked at, not kept: two private peers followed by a public one give an
  // empty list.
  const std::size_t looked = std::min(listener.peers.size(), kPeersLooked);
  for (std::size_t i = 0; i < looked && out.size() < limit; ++i) {
    const InboundPeer& peer = listener.peers[i];
    if (is_public_address(peer.address))
      out.push_back(remote_json(peer.address, "in", Json::array(), listener.port));
  }
  return out;
}

std::vector<std::pair<std::string, Json>> habit_entry_json(
    const std::map<std::string, std::set<std::string>>& habits, std::size_t limit) {
  std::vector<std::pair<std::string, Json>> out;
  for (const auto& [program, shapes] : habits) {
    // The map is ordered by program, so the programs past the limit are the last in byte order.
    if (out.size() >= limit) break;
    Json kept = Json::array();
    for (const std::string& shape : shapes) {  // a set: already in ascending byte order
      if (kept.size() >= kShapesPerProgram) break;
      kept.push_back(shape);
    }
    out.emplace_back(program, std::move(kept));
  }
  return out;
}

// Lower-casing comes first because the pattern has no capitals. A backslash ends a token and
// single characters are dropped: "C:\Temp\x.exe A" gives "c:", "temp" and "x.exe". Repeated tokens
// appear once.
std::set<std::string> command_tokens(std::string_view text) {
  const std::string lower = to_lower(text);
  std::set<std::string> tokens;
  for (std::string_view token : COMMAND_TOKEN.find_all(lower)) tokens.emplace(token);
  return tokens;
}

}  // namespace brevant
