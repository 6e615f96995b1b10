// The run loop of an enrolled machine and its pieces: the report body, applying the service's
// answers, the addresses never blocked, the Tor exit list, and one turn of the loop.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "base/json.h"
#include "watch/watch.h"

namespace brevant {

// ---------------------------------------------------------------------------------------------
// Report body

struct WatchingCounts {
  uint64_t connections = 0;
  uint64_t processes = 0;
  uint64_t tracked = 0;
};

// The report object, written compact in key order by whoever sends it.
Json build_report_body(const std::vector<Json>& cases, const std::vector<Json>& results,
                       const WatchingCounts& watching, const std::string& exits_revision,
                       const Json& mesh, const std::string& policy_revision);

// Prunes both address tables to the last hour and gathers the "mesh" object; the caller holds
// the watch-state lock. `privileged` is the one administrator check of this report.
Json gather_mesh(WatchState& state, double now, bool privileged);

// ---------------------------------------------------------------------------------------------
// The service's answers

// The four values of the run loop that an answer may change.
struct LoopPolicy {
  std::string revision;
  double interval = 300;
  double pulse = 60;
  std::string state_key;
};

// Puts each known member of a state or report answer where it belongs; takes the lock itself.
void apply_policy(PoisonLock<WatchState>& state, const Json& answer, LoopPolicy& policy);

// The elements of "block" that may reach the firewall rule, in their order.
std::vector<std::string> block_candidates(const Json& block,
                                          const std::vector<FleetIndicator>& indicators,
                                          const std::map<std::string, double>& own_addresses,
                                          const std::set<std::string>& service_addresses);

// The first 64 characters of a revision text.
std::string first_revision_characters(const std::string& text);

// An integer (signed or unsigned) clamped to low..high; nothing for any other value.
std::optional<double> clamped_integer(const Json& value, double low, double high);

// Replaces the Tor exit list from a report answer's "exits" when it has the right shape.
void take_tor_exits(WatchState& state, const Json* exits);

// The service host's addresses, sorted and unique; empty on any failure.
std::vector<std::string> service_addresses(std::string_view server);

// ---------------------------------------------------------------------------------------------
// The loop

// The credential's values as the loop reads them, defaults filled in.
struct EnrolledSettings {
  std::string server;
  std::string token;
  std::optional<std::string> pin;
  std::string mode = "report";
  std::string salt;
  bool fallback = false;
  double decide_after = 20;
  double interval = 300;
  double pulse = 60;
  std::string state_key;
};
EnrolledSettings enrolled_settings(const Json& credential);

// One request to the service: path, body (POST when given), bearer.
using ServiceCall = std::function<std::expected<Json, ServiceError>(
    std::string_view path, const std::optional<Json>& body,
    const std::optional<std::string>& bearer)>;

// The same request on a thread of its own, waited for a second at a time: after a stop request
// it gives up waiting within a second and answers "The agent is stopping.".
ServiceCall call_until_stopped(ServiceCall call,
                               const ThreadStarter& start_thread = start_detached_thread);

// The loop's own state, kept by the main thread for the whole run.
struct EnrolledLoop {
  WatchStateHandle state;
  std::string token;
  LoopPolicy policy;
  double next_pulse = 0;
  double state_fetch = 0;
  double report_gate = 0;
  double heartbeat = 0;
  uint64_t failures = 0;
  std::deque<Json> pending_cases;
  std::deque<Json> pending_results;
};

// At most this many pending cases and pending results; one more drops the oldest.
inline constexpr std::size_t kMaxPending = 1000;

// The loop's state at its start; the first pulse time drawn from `now`.
EnrolledLoop start_enrolled_loop(WatchStateHandle state, const EnrolledSettings& settings,
                                 double now);

// One turn: the stop check, pulse, state fetch, the step, and a report when due. The exit code
// when the loop ends (0 after a stop request, 2 after the service refused the credential).
using EnrolledStep = std::function<std::vector<Json>()>;
std::optional<int> enrolled_turn(EnrolledLoop& loop, const EnrolledStep& step,
                                 const ServiceCall& call);

// The whole run of an enrolled machine: 0 after a stop request, 2 after a 401 to a report.
int run_enrolled(const std::string& state_folder, const Json& credential, bool clean);

}  // namespace brevant
