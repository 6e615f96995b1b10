// One turn of an enrolled machine's run loop: the pulse and the state fetch, the watch step, and
// the report with its answer or its back-off.
#include <algorithm>
#include <cmath>

#include "agent/enrolled.h"
#include "base/clock.h"
#include "base/console.h"
#include "base/process_flags.h"
#include "platform/platform.h"

namespace brevant {
namespace {

// Cases beyond these eight stay in the pending list, because accepted() removes only those that
// were sent; a later report picks them up.
constexpr std::size_t kCasesPerReport = 8;
constexpr std::size_t kResultsPerReport = 16;
constexpr std::string_view kWatcherUnavailable = "the watcher is not available";

// A finding without a key yields JSON null, so keyless findings count as having the same key
// wherever keys are compared.
Json key_of(const Json& finding) {
  const Json* key = json_member(finding, "key");
  return key != nullptr ? *key : Json(nullptr);
}

Json member_or_null(const Json& object, std::string_view name) {
  const Json* value = json_member(object, name);
  return value != nullptr ? *value : Json(nullptr);
}

// The oldest item is dropped from the front once the list is over kMaxPending, so a long outage
// costs old entries and not new ones.
template <class Item>
void push_capped(std::deque<Item>& list, Item item) {
  list.push_back(std::move(item));
  while (list.size() > kMaxPending) list.pop_front();
}

// Asks only whether the state has changed; the fetch itself is left to fetch_state(), through the
// time set in state_fetch. Without a state key no pulse is sent.
void pulse(EnrolledLoop& loop, const ServiceCall& call, double now) {
  if (loop.policy.state_key.empty() || now < loop.next_pulse) return;
  double r = random_between(0.85, 1.15);
  auto answer = call("/v1/pulse", std::nullopt, std::nullopt);
  // Set before the answer is looked at, so a failed pulse also waits a whole period. With a pulse
  // of 60 the next one comes 51 to 69 seconds after the turn's start.
  loop.next_pulse = now + loop.policy.pulse * r;
  if (!answer) return;
  auto revision = json_text(*answer, "revision");
  if (!revision || first_revision_characters(*revision) == loop.policy.revision) return;
  // Zero means that no fetch is planned. A fetch already planned keeps its time, so repeated
  // pulses cannot push it back. The random delay, at most a minute, keeps machines that see the
  // same new revision from fetching all at once.
  if (loop.state_fetch == 0) {
    loop.state_fetch = now + random_between(0, std::min(loop.policy.pulse, 60.0));
  }
}

void fetch_state(EnrolledLoop& loop, const ServiceCall& call, double now) {
  if (loop.state_fetch <= 0 || now < loop.state_fetch) return;
  auto answer = call("/v1/state", std::nullopt, loop.policy.state_key);
  if (answer) apply_policy(*loop.state, *answer, loop.policy);
  // Cleared after a failed fetch too. There is no retry here: the next pulse that still finds a
  // different revision plans a new one.
  loop.state_fetch = 0;
}

// A newer finding with the same key takes the place of the older one and keeps its position, so a
// case that keeps changing fills one slot and not many.
void merge_cases(EnrolledLoop& loop, std::vector<Json> cases) {
  for (Json& finding : cases) {
    const Json* actions = json_member(finding, "actions");
    // A finding that carries actions opens the gate even during a back-off, so enrolled_turn()
    // goes on to report in this same turn.
    if (actions != nullptr && actions->is_array() && !actions->empty()) loop.report_gate = 0;
    Json key = key_of(finding);
    auto same = std::find_if(loop.pending_cases.begin(), loop.pending_cases.end(),
                             [&](const Json& pending) { return key_of(pending) == key; });
    if (same != loop.pending_cases.end()) {
      *same = std::move(finding);
    } else {
      push_capped(loop.pending_cases, std::move(finding));
    }
  }
}

void collect_results(EnrolledLoop& loop) {
  auto guard = loop.state->lock();
  // With a poisoned lock nothing is taken; results already pending stay as they are.
  if (guard.poisoned()) return;
  for (Json& result : take_results(*guard)) push_capped(loop.pending_results, std::move(result));
}

// Works on copies, highest score first. The pending list keeps its own order and contents until
// the service accepts the report.
std::vector<Json> cases_to_send(const EnrolledLoop& loop) {
  std::vector<Json> cases(loop.pending_cases.begin(), loop.pending_cases.end());
  auto score = [](const Json& finding) -> std::optional<double> {
    const Json* value = json_member(finding, "score");
    // Only an integer counts as a score; a missing, textual or fractional one puts the finding
    // behind those that have a score.
    if (value == nullptr || !is_json_integer(*value)) return std::nullopt;
    return json_number(*value);
  };
  // The sort is stable, so equal scores keep their pending order: 40, none, 90, 40 becomes 90, 40,
  // 40, none. Two findings without a score compare as equal, which the sort needs for a consistent
  // order.
  std::stable_sort(cases.begin(), cases.end(), [&](const Json& a, const Json& b) {
    auto left = score(a), right = score(b);
    if (!right) return left.has_value();
    return left && *left > *right;
  });
  if (cases.size() > kCasesPerReport) cases.resize(kCasesPerReport);
  return cases;
}

// The body under one hold of the lock; nothing when the lock is poisoned.
std::optional<Json> report_body(EnrolledLoop& loop, const std::vector<Json>& cases,
                                const std::vector<Json>& results) {
  auto guard = loop.state->lock();
  if (guard.poisoned()) return std::nullopt;
  WatchState& state = *guard;
  WatchingCounts watching{state.connection_count, state.process_count, state.tracked.size()};
  bool privileged = platform::system().is_administrator();
  Json mesh = gather_mesh(state, unix_now(), privileged);
  return build_report_body(cases, results, watching, state.tor_exit_revision, mesh,
                           loop.policy.revision);
}

// An HTTP success is not enough: the answer must be an object, name this protocol and hold the
// JSON value true. A missing protocol compares unequal and so fails as well.
bool is_accepted(const std::expected<Json, ServiceError>& answer) {
  if (!answer || !answer->is_object()) return false;
  auto protocol = json_text(*answer, "protocol");
  const Json* accepted = json_member(*answer, "accepted");
  return protocol == "kestrane-v1" && accepted != nullptr && *accepted == Json(true);
}

// The answer's watch-state part; the gate delay it leaves.
double take_answer(EnrolledLoop& loop, const Json& answer, const std::vector<Json>& sent,
                   double& now) {
  auto guard = loop.state->lock();
  // Read once the lock is held, and before the poison check, because accepted() counts the
  // heartbeat from this value in either case.
  now = unix_now();
  if (guard.poisoned()) return 30;
  WatchState& state = *guard;
  remember_reported(state, sent, now);
  set_trusted_cases(state, member_or_null(answer, "trusted"));
  take_tor_exits(state, json_member(answer, "exits"));
  run_commands(state, member_or_null(answer, "commands"), now);
  // Action results still waiting in the state shorten the gate to 5 seconds, so that
  // collect_results() can pick them up and they go out soon; otherwise it is 30.
  return state.action_results.empty() ? 30 : 5;
}

void accepted(EnrolledLoop& loop, const Json& answer, const std::vector<Json>& sent,
              std::size_t results_sent) {
  // The policy comes first, so that the heartbeat below is counted with the interval it leaves in
  // force.
  apply_policy(*loop.state, answer, loop.policy);
  double now = 0;
  double delay = take_answer(loop, answer, sent, now);
  // An interval of 300 gives a heartbeat 255 to 345 seconds ahead.
  loop.heartbeat = now + loop.policy.interval * random_between(0.85, 1.15);
  // The results sent were copied from the front and nothing was added since, so removing the same
  // number from the front removes exactly those.
  for (std::size_t i = 0; i < results_sent && !loop.pending_results.empty(); ++i) {
    loop.pending_results.pop_front();
  }
  // Cases are matched by key and not by position, because cases_to_send() reordered its copies.
  std::erase_if(loop.pending_cases, [&](const Json& pending) {
    Json key = key_of(pending);
    return std::any_of(sent.begin(), sent.end(),
                       [&](const Json& item) { return key_of(item) == key; });
  });
  loop.report_gate = unix_now() + delay;
  loop.failures = 0;
}

// Only the first failure in a row is printed; accepted() sets the count back to zero, so the next
// outage is reported again.
void failed(EnrolledLoop& loop, const std::string& line) {
  if (loop.failures == 0) print_error_line(line);
  loop.failures += 1;
  uint64_t n = std::min<uint64_t>(loop.failures, 5);
  // The count was raised above, so the waits run 60, 120, 240, 480 and then 900 seconds, where 960
  // is cut. The spread comes after the cut, so the longest wait is 1170 seconds.
  double wait = std::min(30.0 * std::pow(2.0, static_cast<double>(n)), 900.0);
  loop.report_gate = unix_now() + wait * random_between(0.7, 1.3);
}

std::string failure_line(const std::expected<Json, ServiceError>& answer) {
  if (answer) return "brevant: the service did not accept the report.";
  return "brevant: the report did not reach the service: " + service_error_text(answer.error());
}

// A stop request ends the loop; the paused programs stay paused. The responders contain
// nothing more from here on: no case made now would be reported before the agent ends.
int end_after_stop(EnrolledLoop& loop) {
  auto guard = loop.state->lock();
  if (!guard.poisoned()) {
    guard->stopping = true;
    remove_block_rule(*guard);
  }
  return 0;
}

// Unlike a stop, a refused token first releases everything held, since this agent will take no
// further commands from the service. The value 2 sets this end apart from a stop's 0.
std::optional<int> end_after_refusal(EnrolledLoop& loop) {
  auto guard = loop.state->lock();
  if (!guard.poisoned()) {
    release_all(*guard, unix_now());
    remove_block_rule(*guard);
  }
  return 2;
}

std::optional<int> report(EnrolledLoop& loop, const ServiceCall& call) {
  std::vector<Json> cases = cases_to_send(loop);
  // The oldest results go first, and the count is kept so that accepted() can drop just these.
  std::size_t count = std::min(kResultsPerReport, loop.pending_results.size());
  std::vector<Json> results(loop.pending_results.begin(), loop.pending_results.begin() + count);
  auto body = report_body(loop, cases, results);
  // Without a body no request is made, but the turn still counts as a failure and backs off.
  if (!body) {
    failed(loop,
           "brevant: the report did not reach the service: " + std::string(kWatcherUnavailable));
    return std::nullopt;
  }
  // The lock was given up when report_body() returned, so a slow request does not hold up other
  // users of the state.
  auto answer = call("/v1/report", *body, loop.token);
  // A request given up for a stop is no failure of the service's.
  if (!answer && stop_requested.load()) return end_after_stop(loop);
  if (!answer && answer.error().status() == 401) return end_after_refusal(loop);
  if (is_accepted(answer)) {
    accepted(loop, *answer, cases, count);
  } else {
    failed(loop, failure_line(answer));
  }
  return std::nullopt;
}

}  // namespace

// A missing number leaves the default of EnrolledSettings, while one that is present but unusable
// gets the fallback written here.
EnrolledSettings enrolled_settings(const Json& credential) {
  EnrolledSettings settings;
  auto text = [&](std::string_view name) { return json_text(credential, name); };
  settings.server = text("server").value_or("");
  settings.token = text("token").value_or("");
  auto pin = text("pin");
  // The credential stores an absent pin as empty text, which must become no pin at all and not a
  // pin that has to match.
  if (pin && !pin->empty()) settings.pin = pin;
  settings.mode = text("mode").value_or("report");
  settings.salt = text("salt").value_or("");
  settings.fallback = text("fallback") == "kill";
  const Json* decide_after = json_member(credential, "decide_after");
  if (decide_after != nullptr) settings.decide_after = json_number(*decide_after).value_or(20);
  const Json* interval = json_member(credential, "interval");
  if (interval != nullptr) settings.interval = clamped_integer(*interval, 60, 3600).value_or(300);
  const Json* pulse = json_member(credential, "pulse");
  if (pulse != nullptr) settings.pulse = clamped_integer(*pulse, 30, 600).value_or(60);
  settings.state_key = text("state_key").value_or("");
  return settings;
}

EnrolledLoop start_enrolled_loop(WatchStateHandle state, const EnrolledSettings& settings,
                                 double now) {
  EnrolledLoop loop;
  loop.state = std::move(state);
  loop.token = settings.token;
  loop.policy = {"", settings.interval, settings.pulse, settings.state_key};
  // The first pulse falls between half and one and a half periods from now, 30 to 90 seconds for a
  // pulse of 60, so machines started together drift apart.
  loop.next_pulse = now + settings.pulse * random_between(0.5, 1.5);
  return loop;
}

// An empty result asks for another turn; a value ends the loop and is its exit code. The watch
// step runs before the gate is checked, so findings are gathered even while reports are held back.
std::optional<int> enrolled_turn(EnrolledLoop& loop, const EnrolledStep& step,
                                 const ServiceCall& call) {
  if (stop_requested.load()) return end_after_stop(loop);
  double now = unix_now();
  pulse(loop, call, now);
  fetch_state(loop, call, now);
  // A stop that came while a request was on the network is taken at once.
  if (stop_requested.load()) return end_after_stop(loop);
  merge_cases(loop, step());
  collect_results(loop);
  // The clock is read again because the requests and the watch step may have taken a while.
  double current = unix_now();
  if (current < loop.report_gate) return std::nullopt;
  // Once the heartbeat is reached a report goes out even with nothing pending, so a quiet machine
  // is still heard from.
  bool due =
      !loop.pending_cases.empty() || !loop.pending_results.empty() || current >= loop.heartbeat;
  if (!due) return std::nullopt;
  return report(loop, call);
}

}  // namespace brevant
