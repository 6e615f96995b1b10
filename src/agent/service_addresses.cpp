// The fleet service host's own addresses (never blocked) and the Tor exit list the service
// sends.
#include <algorithm>

#include "agent/enrolled.h"
#include "agent/http_parts.h"
#include "net/net.h"
#include "platform/platform.h"

namespace brevant {
namespace {

constexpr std::size_t kMaxExits = 6000;

}  // namespace

// Accepts the server with or without a scheme. A parse or lookup failure gives an empty list and
// no error, so an empty result does not mean that the service has no address.
std::vector<std::string> service_addresses(std::string_view server) {
  std::size_t separator = server.find("://");
  std::string_view authority =
      separator == std::string_view::npos ? server : server.substr(separator + 3);
  // Split by the client's own address rules, so these are the addresses it connects to.
  auto target = http::parse_target("https://" + std::string(authority));
  if (!target) return {};
  std::vector<std::string> found;
  // A literal address needs no lookup; both branches store the normalized text.
  if (auto literal = normalize_ip_text(target->host)) {
    found.push_back(*literal);
  } else {
    auto resolved = platform::network().resolve(target->host, target->port);
    if (!resolved) return {};
    for (const std::string& text : *resolved) {
      if (auto address = normalize_ip_text(text)) found.push_back(*address);
    }
  }
  // unique drops only neighbouring duplicates, so the sort has to come first.
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

// An answer without an address array or a revision leaves the earlier list and revision in place.
// An empty array with a revision does replace the list.
void take_tor_exits(WatchState& state, const Json* exits) {
  if (exits == nullptr || !exits->is_object()) return;
  const Json* addresses = json_member(*exits, "addresses");
  auto revision = json_text(*exits, "revision");
  if (addresses == nullptr || !addresses->is_array() || !revision) return;
  std::vector<std::string> list;
  std::set<std::string> seen;
  // The cap counts items read, not kept: of 7000 items the first 6000 are looked at, and malformed
  // or repeated ones use up places.
  std::size_t count = std::min(kMaxExits, addresses->size());
  for (std::size_t i = 0; i < count; ++i) {
    const Json& item = (*addresses)[i];
    if (!item.is_string()) continue;
    auto address = normalize_ip_text(item.get_ref<const std::string&>());
    // The set only detects repeats; the list keeps the order the service sent.
    if (address && seen.insert(*address).second) list.push_back(*address);
  }
  state.tor_exits = std::move(list);
  state.tor_exit_revision = first_revision_characters(*revision);
}

}  // namespace brevant
