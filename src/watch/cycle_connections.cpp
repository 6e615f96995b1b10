// The connections of the cycle's copy: every program that owns one is tracked and judged, its
// remote ends, new connections and inbound peers are kept, and the machine's own addresses and
// its peers are remembered for the fleet service.
#include <algorithm>

#include "net/net.h"
#include "watch/engine_parts.h"
#include "watch/watch.h"

namespace brevant {
namespace {

constexpr std::size_t kMaxContactTimes = 64;

// A process is known by id and start together, because the system reuses ids. A new record is read
// back as the last one, so note_tracked must leave it at the end.
TrackedProgram& tracked_record(CycleContext& cycle, const ProcessEntry& owner) {
  auto& tracked = cycle.state.tracked;
  auto found = std::find_if(tracked.begin(), tracked.end(), [&](const TrackedProgram& p) {
    return p.pid == owner.pid && p.start == owner.start;
  });
  if (found != tracked.end()) return *found;
  note_tracked(cycle.state, owner, "", std::nullopt, cycle.now);
  return tracked.back();
}

void note_inbound(TrackedProgram& program, const TcpConnection& connection, double now) {
  auto port = std::find_if(program.inbound.begin(), program.inbound.end(),
                           [&](const InboundPort& p) { return p.port == connection.local_port; });
  if (port == program.inbound.end()) {
    program.inbound.push_back(InboundPort{connection.local_port, {}});
    port = program.inbound.end() - 1;
  }
  auto peer = std::find_if(port->peers.begin(), port->peers.end(),
                           [&](const InboundPeer& p) { return p.address == connection.remote; });
  if (peer == port->peers.end()) {
    port->peers.push_back(InboundPeer{connection.remote, now});
  } else {
    // A known peer only gets its time renewed, whatever remote port it came from, so it stays one
    // entry.
    peer->time = now;
  }
}

void note_outbound(TrackedProgram& program, const TcpConnection& connection, double now) {
  const std::string& address = connection.remote;
  uint16_t port = connection.remote_port;
  auto same_end = [&](const auto& entry) { return entry.address == address && entry.port == port; };
  if (std::none_of(program.remotes.begin(), program.remotes.end(), same_end)) {
    program.remotes.push_back(RemoteEndpoint{address, port, {}});
  }
  // A connection seen before was counted then; each new one to the same end has a new local port.
  if (!program.connections_seen.emplace(address, connection.local_port, port).second) return;
  // Only a connection not seen before gets here: one that stays open through ten cycles adds a
  // single time, while two from local ports 50001 and 50002 add two.
  auto contact = std::find_if(program.contacts.begin(), program.contacts.end(), same_end);
  if (contact == program.contacts.end()) {
    program.contacts.push_back(ContactTimes{address, port, {}});
    contact = program.contacts.end() - 1;
  }
  contact->times.push_back(now);
  if (contact->times.size() > kMaxContactTimes) {
    // Times are added at the end, so the oldest go first: with 65, one is erased and the latest 64
    // stay.
    contact->times.erase(contact->times.begin(),
                         contact->times.end() - static_cast<std::ptrdiff_t>(kMaxContactTimes));
  }
}

}  // namespace

bool is_usable_address(std::string_view text) {
  if (is_public_address(text)) return true;
  std::optional<IpAddress> address = parse_address(text);
  if (!address) return false;
  const auto& b = address->bytes;
  if (address->family == AddressFamily::ipv4) {
    bool unspecified = b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0;
    return !(b[0] == 127 || (b[0] == 169 && b[1] == 254) || unspecified ||
             (b[0] >= 224 && b[0] <= 239));
  }
  bool zero_head = std::all_of(b.begin(), b.begin() + 15, [](uint8_t x) { return x == 0; });
  bool unspecified_or_loopback = zero_head && (b[15] == 0 || b[15] == 1);
  bool multicast_or_above = b[0] == 0xff;
  // The mask keeps the top two bits of the second byte, so fe80 to febf match and fec0 does not.
  bool link_local = b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
  return !(unspecified_or_loopback || multicast_or_above || link_local);
}

void take_connections(CycleContext& cycle) {
  WatchState& state = cycle.state;
  for (const TcpConnection& connection : cycle.connections) {
    const ProcessEntry* owner = cycle.row(connection.pid);
    if (owner == nullptr) continue;
    const std::string& remote = connection.remote;
    if (remote.empty() || remote == "::" || remote == "0.0.0.0") continue;
    // Direct children of own_pid are left out; the test for 0 keeps an unset own_pid from dropping
    // programs whose parent is 0.
    if (state.own_pid != 0 && owner->parent == state.own_pid) continue;

    // A program with a loopback remote is tracked and judged too; only the two address maps below
    // leave such an end out.
    cycle.judge_set.insert({owner->pid, owner->start});
    TrackedProgram& program = tracked_record(cycle, *owner);
    if (!connection.local.empty() && is_usable_address(connection.local)) {
      state.local_addresses[connection.local] = cycle.now;
    }
    if (is_usable_address(remote)) {
      // An inbound peer is keyed by the local port, as its own port usually changes with each
      // connection; repeated visits then renew the time of one entry.
      PeerEndpoint peer{remote, connection.inbound ? connection.local_port : connection.remote_port,
                        connection.inbound ? "in" : "out"};
      state.peer_endpoints[peer] = cycle.now;
    }
    if (connection.inbound) {
      note_inbound(program, connection, cycle.now);
    } else {
      note_outbound(program, connection, cycle.now);
    }
  }
}

}  // namespace brevant
