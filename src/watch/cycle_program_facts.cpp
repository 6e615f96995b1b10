// What the cycle adds to its tracked programs from the machine: missing command lines, file
// signatures and host names from the facts store, and the hosts the fleet service watches. Also
// the bounds that keep a long-lived program's memory from growing for ever.
#include <algorithm>
#include <limits>
#include <map>
#include <unordered_set>

#include "base/unicode.h"
#include "net/net.h"
#include "platform/platform.h"
#include "watch/engine_parts.h"

namespace brevant {
namespace {

constexpr std::size_t kCommandLineReads = 64;
constexpr std::size_t kSignaturePaths = 8;
constexpr double kDnsCopySeconds = 60;
constexpr std::size_t kMaxRemoteEnds = 256;
constexpr std::size_t kMaxInboundPeers = 256;
constexpr double kPeerMemorySeconds = 3600;

struct ReadCommandLine {
  std::string text;
  uint64_t start = 0;                // the start the pid ran with after the read
  platform::ExecMark exec_mark = 0;  // the program it ran after the read
};

void add_name(std::vector<std::string>& names, const std::string& name) {
  auto at = std::lower_bound(names.begin(), names.end(), name);
  if (at == names.end() || *at != name) names.insert(at, name);
}

bool needs_dns_copy(const WatchState& state) {
  for (const TrackedProgram& program : state.tracked) {
    for (const RemoteEndpoint& end : program.remotes) {
      if (end.names.empty() && is_public_address(end.address)) return true;
    }
  }
  return false;
}

// The remote end whose newest contact is the oldest (an end never contacted first).
std::size_t stalest_remote(const TrackedProgram& program) {
  std::size_t stalest = 0;
  double oldest = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < program.remotes.size(); ++i) {
    const RemoteEndpoint& end = program.remotes[i];
    double newest = -std::numeric_limits<double>::infinity();
    for (const ContactTimes& contact : program.contacts) {
      if (contact.address == end.address && contact.port == end.port && !contact.times.empty()) {
        newest = contact.times.back();
      }
    }
    if (newest < oldest || i == 0) {
      oldest = newest;
      stalest = i;
    }
  }
  return stalest;
}

void bound_remote_ends(TrackedProgram& program) {
  while (program.remotes.size() > kMaxRemoteEnds) {
    RemoteEndpoint end = program.remotes[stalest_remote(program)];
    std::erase_if(program.remotes, [&](const RemoteEndpoint& r) {
      return r.address == end.address && r.port == end.port;
    });
    std::erase_if(program.contacts, [&](const ContactTimes& c) {
      return c.address == end.address && c.port == end.port;
    });
  }
}

// Beyond the limit, the peers last seen longest ago go, over all the program's ports.
void bound_inbound_peers(TrackedProgram& program) {
  std::size_t peers = 0;
  for (const InboundPort& port : program.inbound) peers += port.peers.size();
  if (peers <= kMaxInboundPeers) return;
  std::vector<double> times;
  times.reserve(peers);
  for (const InboundPort& port : program.inbound) {
    for (const InboundPeer& peer : port.peers) times.push_back(peer.time);
  }
  std::size_t excess = times.size() - kMaxInboundPeers;
  std::nth_element(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(excess - 1),
                   times.end());
  const double cutoff = times[excess - 1];
  // Every peer older than the cutoff goes, and as many seen at the cutoff as are still too many.
  std::size_t at_cutoff = excess - static_cast<std::size_t>(std::count_if(
                                       times.begin(), times.end(),
                                       [&](double time) { return time < cutoff; }));
  for (InboundPort& port : program.inbound) {
    std::erase_if(port.peers, [&](const InboundPeer& peer) {
      if (peer.time < cutoff) return true;
      if (peer.time == cutoff && at_cutoff > 0) {
        --at_cutoff;
        return true;
      }
      return false;
    });
  }
}

// A responder's action waits for its program's case. Its start reaches the queue only after the
// responder let go of the watch state, so a cycle may run in between: an entry is dropped only
// when its program has had no tracked record for two cycles in a row.
void drop_orphan_actions(WatchState& state) {
  Json& marked = state.cycle_marks["orphan_actions"];
  std::set<ProcessPair> before;
  if (marked.is_array()) {
    for (const Json& pair : marked) {
      auto pid = json_u64(pair.value("pid", Json()));
      auto start = json_u64(pair.value("start", Json()));
      if (pid && start) before.insert({static_cast<uint32_t>(*pid), *start});
    }
  }
  Json now_orphans = Json::array();
  for (auto it = state.responder_actions.begin(); it != state.responder_actions.end();) {
    const ProcessPair& pair = it->first;
    bool tracked = std::any_of(state.tracked.begin(), state.tracked.end(), [&](const auto& p) {
      return p.pid == pair.first && p.start == pair.second;
    });
    if (tracked) {
      ++it;
    } else if (before.contains(pair)) {
      it = state.responder_actions.erase(it);
    } else {
      now_orphans.push_back(Json{{"pid", pair.first}, {"start", pair.second}});
      ++it;
    }
  }
  marked = std::move(now_orphans);
}

}  // namespace

void read_missing_command_lines(CycleContext& cycle) {
  std::vector<uint32_t> candidates =
      recon_processes(cycle.state.tracked, std::numeric_limits<std::size_t>::max());
  if (candidates.empty()) return;
  std::map<uint32_t, ReadCommandLine> read;
  for (std::size_t i = 0; i < candidates.size() && i < kCommandLineReads; ++i) {
    uint32_t pid = candidates[i];
    std::optional<std::string> text = process_command_line(pid);
    if (!text) continue;
    // Read first, then make sure the pid still belongs to the same process.
    ProcessImage image = process_image_and_start(pid);
    read[pid] = ReadCommandLine{std::move(*text), image.start, image.exec_mark};
  }
  std::unordered_set<uint32_t> asked(candidates.begin(), candidates.end());
  for (TrackedProgram& program : cycle.state.tracked) {
    if (program.cmdline || !asked.contains(program.pid)) continue;
    auto found = read.find(program.pid);
    bool same = found != read.end() && found->second.start == program.start;
    // The line of a program the process ran in the record's place is not the record's: the
    // record waits for a cycle that takes the new program.
    if (same && platform::is_other_program(program.exec_mark, found->second.exec_mark)) continue;
    program.cmdline = same ? found->second.text : std::string();
  }
}

void take_signatures(CycleContext& cycle) {
  WatchState& state = cycle.state;
  std::vector<std::string> wanted;
  for (TrackedProgram& program : state.tracked) {
    if (program.signature || program.path.empty()) continue;
    if (auto known = state.signatures.find(program.path); known != state.signatures.end()) {
      program.signature = known->second;
      continue;
    }
    if (to_lower(program.path).starts_with(state.windows_folder)) continue;
    if (std::find(wanted.begin(), wanted.end(), program.path) == wanted.end()) {
      wanted.push_back(program.path);
    }
  }
  if (wanted.size() > kSignaturePaths) wanted.resize(kSignaturePaths);
  if (wanted.empty()) return;

  std::vector<std::pair<std::string, SignatureResult>> kept;
  {
    auto facts = cycle.facts.lock();
    if (facts.poisoned()) return;
    for (const std::string& path : wanted) {
      if (auto result = facts->signature_results.find(path);
          result != facts->signature_results.end()) {
        kept.emplace_back(path, result->second);
      } else {
        facts->queue_signature_check(path);
      }
    }
  }
  for (auto& [path, result] : kept) state.signatures.insert_or_assign(path, result);
  for (TrackedProgram& program : state.tracked) {
    if (program.signature || program.path.empty()) continue;
    if (auto known = state.signatures.find(program.path); known != state.signatures.end()) {
      program.signature = known->second;
    }
  }
}

void take_dns_names(CycleContext& cycle) {
  WatchState& state = cycle.state;
  if (cycle.now - state.dns_copied_at >= kDnsCopySeconds && needs_dns_copy(state)) {
    state.dns_copied_at = cycle.now;
    std::map<std::string, std::vector<std::string>, std::less<>> copy;
    {
      auto facts = cycle.facts.lock();
      if (!facts.poisoned()) copy = facts->dns_names;
    }
    if (!copy.empty()) state.dns_names = std::move(copy);
  }
  if (state.dns_names.empty()) return;
  for (TrackedProgram& program : state.tracked) {
    for (RemoteEndpoint& end : program.remotes) {
      auto names = state.dns_names.find(end.address);
      if (names == state.dns_names.end()) continue;
      for (const std::string& name : names->second) add_name(end.names, name);
    }
  }
}

void mark_watched_hosts(CycleContext& cycle) {
  WatchState& state = cycle.state;
  if (state.watched_hosts.empty()) return;
  for (TrackedProgram& program : state.tracked) {
    for (RemoteEndpoint& end : program.remotes) {
      auto host = state.watched_hosts.find(end.address);
      if (host != state.watched_hosts.end()) add_name(end.names, "~" + host->second);
    }
  }
}

void bound_tracked_memory(CycleContext& cycle) {
  WatchState& state = cycle.state;
  std::set<std::tuple<uint32_t, std::string, uint16_t, uint16_t>> open;
  for (const TcpConnection& c : cycle.connections) {
    if (!c.inbound) open.emplace(c.pid, c.remote, c.local_port, c.remote_port);
  }
  for (TrackedProgram& program : state.tracked) {
    bound_remote_ends(program);
    for (InboundPort& port : program.inbound) {
      std::erase_if(port.peers, [&](const InboundPeer& peer) {
        return cycle.now - peer.time > kPeerMemorySeconds;
      });
    }
    bound_inbound_peers(program);
    // A connection still open stays, so it is never counted twice.
    if (!cycle.connections.empty()) {
      std::erase_if(program.connections_seen, [&](const auto& seen) {
        const auto& [address, local_port, remote_port] = seen;
        return !open.contains({program.pid, address, local_port, remote_port});
      });
    }
  }
  drop_orphan_actions(state);
}

}  // namespace brevant
