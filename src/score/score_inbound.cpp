// What others say about the program (Security-log findings, Defender's detections) and who
// connected to it.
#include <algorithm>
#include <set>
#include <string>
#include <unordered_set>

#include "score/score_steps.h"

namespace brevant::scoring {
namespace {

using AddressSet = std::unordered_set<std::string_view>;

// The view's lists of suspect machines and Tor exits, as sets: every peer of every port is
// looked up in them.
struct PeerLists {
  // Both sets hold views into the strings of the judgement's view, so they must not outlive it.
  AddressSet suspects;
  AddressSet exits;
};

// Copies no text: the list passed in has to stay alive and unchanged while the set is in use.
AddressSet address_set(const std::vector<std::string>& list) {
  return AddressSet(list.begin(), list.end());
}

// The addresses of the port's peers seen in the last minute that pass the test, each once, by
// bytes.
template <class Test>
std::set<std::string_view> recent_peers(const Judgement& j, const InboundPort& port, Test test) {
  // An ordered set drops repeats and fixes the order, so the address named in a sentence does not
  // depend on the order of the peers.
  std::set<std::string_view> addresses;
  for (const InboundPeer& peer : port.peers) {
    // A peer time later than now gives a negative difference and passes too.
    if (j.now - peer.time <= 60 && test(peer.address)) addresses.insert(peer.address);
  }
  return addresses;
}

// Runs once for each port. The first two checks are made for every port, while the last two are
// skipped once an earlier port has left their signal in the list.
void raise_for_inbound_port(Judgement& j, const InboundPort& port, const PeerLists& lists) {
  const std::string port_text = std::to_string(port.port);
  auto recent = recent_peers(j, port, [](std::string_view a) { return is_public_address(a); });

  // Takes the first listed address in byte order; further listed ones on the same port are not
  // named.
  auto advisory = std::find_if(recent.begin(), recent.end(), on_advisory_list);
  if (advisory != recent.end()) {
    j.raise("inbound_advisory_indicator", 5, "inbound",
            fill_placeholders(
                "Accepted a connection on port {} from {}, listed in {}. The address may have "
                "been reassigned since; review before acting.",
                {port_text, *advisory, ADVISORY_NAME}));
  }

  auto service = remote_access_service(port.port);
  // Counts different public addresses, not connections: one address that connects fifty times is
  // 1, so it takes eight separate sources to reach the limit.
  if (service && recent.size() >= 8) {
    j.raise("remote_access_burst", 5, "inbound",
            fill_placeholders(
                "{} different internet addresses connected to {} (port {}) in one minute.",
                {std::to_string(recent.size()), *service, port_text}));
  }

  if (!j.has_signal("inbound_from_suspect_peer")) {
    // The peers are gone through again because `recent` holds public addresses only, and one of
    // your own machines may well have a private one.
    auto suspects =
        recent_peers(j, port, [&](std::string_view a) { return lists.suspects.contains(a); });
    if (!suspects.empty()) {
      j.raise("inbound_from_suspect_peer", 4, "inbound",
              fill_placeholders(
                  "Accepted a connection on port {} from {}, one of your own machines that has "
                  "an open attack case.",
                  {port_text, *suspects.begin()}));
    }
  }

  if (!j.has_signal("inbound_tor_exit")) {
    // Works on `recent`, so an exit counts only if its address is public and was seen within the
    // last minute.
    auto exits = std::count_if(recent.begin(), recent.end(),
                               [&](std::string_view a) { return lists.exits.contains(a); });
    if (exits >= 1) {
      j.raise("inbound_tor_exit", 2, "inbound",
              fill_placeholders("Accepted {} connection(s) on port {} from Tor exit nodes.",
                                {std::to_string(exits), port_text}));
    }
  }
}

}  // namespace

void raise_directory_events(Judgement& j) {
  for (const ViewEvent& event : j.view.events) {
    const DirectoryEventRule* rule = directory_event_rule(event.kind);
    // Event kinds without a directory rule are normal here and give no signal.
    if (rule == nullptr) continue;
    const int64_t count[] = {event.count};
    j.raise(rule->signal_kind, rule->points, "directory",
            "The account " + fill_number_placeholders(rule->message, count) + ".");
  }
}

void raise_antivirus_detection(Judgement& j) {
  if (j.view.detections.empty()) return;
  const ViewDetection& first = j.view.detections.front();
  // Points into the detection itself, which outlives the call; a detection without a name still
  // gives a readable sentence.
  std::string_view threat = first.name ? std::string_view(*first.name) : "a threat";
  j.raise("antivirus_detection", 5, "antivirus",
          fill_placeholders("Windows Defender detected {}.", {threat}));
}

// Reads the same first detection as raise_antivirus_detection, so both signals speak of one
// threat. Later detections are not consulted, even if one of them ran.
void raise_threat_executed(Judgement& j) {
  if (j.view.detections.empty()) return;
  const ViewDetection& first = j.view.detections.front();
  if (first.executed || first.active) {
    j.raise("threat_executed", 3, "behaviour",
            "Windows Defender reports the threat ran or is still active on this device.");
  }
}

void raise_inbound_signals(Judgement& j) {
  if (j.view.inbound.empty()) return;
  // Built once and shared by all ports. The return above spares this work for a program without
  // inbound ports.
  const PeerLists lists{address_set(j.view.suspects), address_set(j.view.exits)};
  for (const InboundPort& port : j.view.inbound) raise_for_inbound_port(j, port, lists);
}

}  // namespace brevant::scoring
