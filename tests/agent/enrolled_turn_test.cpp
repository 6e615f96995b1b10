// Turns of the enrolled loop on the fake clock and random source, against a scripted service.
#include <gtest/gtest.h>

#include <cmath>

#include "agent/enrolled.h"
#include "base/clock.h"
#include "base/process_flags.h"
#include "enrolled_support.h"

namespace brevant {
namespace {

using namespace brevant::testing;

// Having a state key is what turns pulses on, and the same key is the bearer expected on the state
// fetch.
const std::string kStateKey(64, 'c');

EnrolledSettings with_pulse(double pulse, const std::string& state_key = "") {
  EnrolledSettings settings;
  settings.pulse = pulse;
  settings.state_key = state_key;
  return settings;
}

// Drives the loop one turn at a time. Time moves only when a test advances the fake clock, so
// waits can be checked as numbers. The loop keeps the state it was given in start(), so a test
// that puts a new state in place has to call start() again before the next turn.
class EnrolledTurn : public ::testing::Test {
 protected:
  EnrolledTurn() {
    fake.clock.set_unix(1700000000.0);
    // Gives the block rule's commands a program to start, which lets netsh_calls() show whether
    // the rule was touched.
    fake.programs.script("netsh.exe", {});
    stop_requested = false;
  }
  // The flag belongs to the process, not to the fixture, so one left set would reach whatever runs
  // next.
  ~EnrolledTurn() override { stop_requested = false; }

  // Puts in the token that reports carry as their bearer, whatever settings a test passes. A
  // second call replaces the loop, and with it the pending lists and the failure count.
  void start(EnrolledSettings settings = {}) {
    settings.token = "tok";
    loop = start_enrolled_loop(state, settings, unix_now());
  }
  // Gives nothing while the loop is to go on, 0 after a stop and 2 after a refused credential. The
  // cases passed in stand for what the watch step finds in this turn.
  std::optional<int> turn(std::vector<Json> cases = {}) {
    return enrolled_turn(
        loop, [&] { return cases; }, service.call());
  }
  void advance(double seconds) {
    // The fake clock takes whole nanoseconds, so 0.5 becomes 500000000.
    fake.clock.advance(std::chrono::nanoseconds(static_cast<int64_t>(seconds * 1e9)));
  }
  // Seconds until the next ordinary report may go out; negative once that time has passed.
  double gate_wait() const { return loop.report_gate - unix_now(); }
  std::size_t netsh_calls() { return fake.programs.starts().size(); }

  // A paused case whose one program runs suspended on the fake machine, and a second member
  // whose pid a newer program has taken since (itself suspended by someone else): acting on the
  // case must leave that one alone.
  void pause_program(const std::string& key, uint32_t pid) {
    // With pid 1001 the second member is pid 1501. The case remembers it with a start ending in
    // 1501, but the process now running there has one ending in 1002. The pid matches and the
    // start does not, which is how the loop can tell that the program is a different one.
    const uint32_t reused = pid + 500;
    fake.processes.add(fakes::FakeProcess{.pid = pid,
                                          .parent = 1,
                                          .name = "tool.exe",
                                          .path = "C:\\tools\\tool.exe",
                                          .start = start_of(pid),
                                          .suspend_count = 1});
    fake.processes.add(fakes::FakeProcess{.pid = reused,
                                          .parent = 1,
                                          .name = "other.exe",
                                          .path = "C:\\tools\\other.exe",
                                          .start = start_of(pid) + 1,
                                          .suspend_count = 1});
    // The lock is held by a temporary and let go at the end of this statement, before any turn
    // needs it.
    add_paused_members(*state->lock(), key, {{pid, start_of(pid)}, {reused, start_of(reused)}},
                       "tool.exe", unix_now());
  }
  static uint64_t start_of(uint32_t pid) { return 133000000000000000ull + pid; }
  // A count of 0 means running, 1 means still suspended, and -1 means the process is no longer on
  // the fake machine.
  int suspends(uint32_t pid) {
    auto process = fake.processes.get(pid);
    return process ? process->suspend_count : -1;
  }
  std::vector<uint32_t> ended() {
    std::vector<uint32_t> pids;
    for (const auto& [pid, code] : fake.processes.terminated()) pids.push_back(pid);
    return pids;
  }

  // Declared first, so the fake platform is in place before the state and the loop are built and
  // goes away after them.
  fakes::FakePlatform fake;
  WatchStateHandle state = watch_state_in("pause");
  ScriptedService service;
  EnrolledLoop loop;
};

TEST(EnrolledSettingsTest, CredentialMembersAndDefaults) {
  EnrolledSettings none = enrolled_settings(Json::object());
  EXPECT_EQ(none.mode, "report");
  EXPECT_EQ(none.interval, 300);
  EXPECT_EQ(none.pulse, 60);
  EXPECT_EQ(none.decide_after, 20);
  EXPECT_FALSE(none.fallback);
  EXPECT_FALSE(none.pin);
  struct Case {
    Json credential;
    std::string mode;
    double interval, pulse;
    bool fallback;
  };
  // Numbers out of range are pulled to the nearest limit: an interval of 10 becomes 60 and 99999
  // becomes 3600, and a pulse of 5 becomes 30. A value of the wrong type gives the default, and so
  // does the fractional interval 120.5, which ends as 300. An empty or unknown mode word is kept
  // as it is, and fallback needs the exact word kill.
  const std::vector<Case> cases = {
      {{{"mode", ""}, {"interval", 10}, {"pulse", 5}, {"fallback", "kill"}}, "", 60, 30, true},
      {{{"mode", 3}, {"interval", 99999}, {"pulse", "x"}, {"fallback", "KILL"}},
       "report",
       3600,
       60,
       false},
      {{{"mode", "odd"}, {"interval", 120.5}, {"pulse", 600}}, "odd", 300, 600, false},
  };
  for (const Case& c : cases) {
    EnrolledSettings s = enrolled_settings(c.credential);
    EXPECT_EQ(s.mode, c.mode) << c.credential;
    EXPECT_EQ(s.interval, c.interval) << c.credential;
    EXPECT_EQ(s.pulse, c.pulse) << c.credential;
    EXPECT_EQ(s.fallback, c.fallback) << c.credential;
  }
  // An empty pin counts as none. The short pin "ab" passes here because its form is checked when
  // the credential is loaded, not at this step.
  EXPECT_FALSE(enrolled_settings({{"pin", ""}}).pin);
  EXPECT_EQ(enrolled_settings({{"pin", "ab"}}).pin, "ab");
  EXPECT_EQ(enrolled_settings({{"decide_after", 7.5}}).decide_after, 7.5);
  // An empty mode word pauses; only "report" watches without acting.
  EXPECT_TRUE(mode_flags("").act);
  EXPECT_EQ(mode_flags("").strength, 0);
}

TEST_F(EnrolledTurn, NoPulseWithoutAStateKey) {
  start(with_pulse(30));
  // Five turns 700 seconds apart give a 30-second pulse ample time to fall due, so a count of zero
  // means that pulses are off.
  for (int i = 0; i < 5; ++i) {
    turn();
    advance(700);
  }
  EXPECT_EQ(service.count("/v1/pulse"), 0u);
  EXPECT_EQ(service.count("/v1/state"), 0u);
}

TEST_F(EnrolledTurn, ADifferingRevisionFetchesTheStateOnce) {
  start(with_pulse(30, kStateKey));
  loop.report_gate = unix_now() + 100000;  // reports are not the point here
  // One answer for each of the four turns below, so that no pulse meets the 404 default even if
  // one falls due every time.
  for (int i = 0; i < 4; ++i) service.queue("/v1/pulse", Json{{"revision", "r1"}});
  advance(46);
  turn();
  ASSERT_EQ(service.count("/v1/pulse"), 1u);
  double fetch_at = loop.state_fetch;
  EXPECT_GT(fetch_at, 0);
  // The pulse carries no bearer at all, not even the report token; the state fetch further down
  // carries the state key.
  EXPECT_EQ(service.records[0].bearer, std::nullopt);
  // A later differing pulse before the fetch does not move it.
  loop.next_pulse = 0;
  turn();
  EXPECT_EQ(service.count("/v1/pulse"), 2u);
  EXPECT_EQ(loop.state_fetch, fetch_at);
  EXPECT_EQ(service.count("/v1/state"), 0u);
  // Taking in this answer makes r1 the loop's own revision, so the next pulse with r1 no longer
  // differs. A state_fetch of 0 means that no fetch is scheduled.
  service.queue("/v1/state", Json{{"revision", "r1"}, {"fleet", Json::object()}});
  advance(61);
  turn();
  ASSERT_EQ(service.count("/v1/state"), 1u);
  EXPECT_EQ(service.last("/v1/state")->bearer, kStateKey);
  EXPECT_EQ(loop.policy.revision, "r1");
  EXPECT_EQ(loop.state_fetch, 0);
  loop.next_pulse = 0;
  turn();  // the same revision again: nothing scheduled
  EXPECT_EQ(loop.state_fetch, 0);
}

TEST_F(EnrolledTurn, ALongRevisionIsFetchedOnce) {
  const std::string revision(70, 'v');
  start(with_pulse(30, kStateKey));
  loop.report_gate = unix_now() + 100000;
  // The same 70-character revision comes back in the state answer and in each pulse. If the kept
  // copy were shortened and the pulse's were not, the two would never match and pulse after pulse
  // would schedule another fetch.
  service.queue("/v1/state", Json{{"revision", revision}, {"fleet", nullptr}});
  for (int i = 0; i < 6; ++i) {
    service.queue("/v1/pulse", Json{{"revision", revision}});
    // Makes a pulse due in this turn whatever time the loop had picked; the 61 seconds at the end
    // of the round let a scheduled fetch fall due.
    loop.next_pulse = 0;
    turn();
    advance(61);
  }
  EXPECT_EQ(service.count("/v1/pulse"), 6u);
  EXPECT_EQ(service.count("/v1/state"), 1u);
}

TEST_F(EnrolledTurn, AnswersToPulseAndStateThatFailAreIgnored) {
  start(with_pulse(30, kStateKey));
  // The first pulse schedules a fetch, and that fetch and the next pulse are both answered 401. On
  // these paths a 401 does not end the loop, as it would on a report, and the failed fetch is not
  // left scheduled.
  service.queue("/v1/pulse", Json{{"revision", "r9"}});
  service.queue("/v1/state", status_answer(401));
  service.queue("/v1/pulse", status_answer(401));
  advance(46);
  EXPECT_EQ(turn(), std::nullopt);
  advance(61);
  EXPECT_EQ(turn(), std::nullopt);
  EXPECT_EQ(service.count("/v1/state"), 1u);
  EXPECT_EQ(loop.state_fetch, 0);
}

TEST_F(EnrolledTurn, CasesMergeByKeyAndOnlyCasesWithActionsOpenTheGate) {
  start();
  // Holds ordinary reports back for 1000 seconds, so a report sent in this test is one that a case
  // forced through.
  loop.report_gate = unix_now() + 1000;
  turn({finding("A", 1), finding("B", 2), finding("A", 3)});
  ASSERT_EQ(loop.pending_cases.size(), 2u);
  // The second A takes the place of the first instead of joining the end, so the front entry has
  // score 3, not 1 or B's 2.
  EXPECT_EQ(loop.pending_cases[0]["score"], 3);
  turn({finding("C", 1, Json::array())});
  EXPECT_EQ(service.count("/v1/report"), 0u);
  // One case with an action is enough to send at once, and the waiting A, B and C go out with it.
  turn({finding("D", 1, Json::array({"paused"}))});
  EXPECT_EQ(service.count("/v1/report"), 1u);
  EXPECT_TRUE(loop.pending_cases.empty());
}

TEST_F(EnrolledTurn, AReportCarriesTheEightHighestAndKeepsTheRest) {
  start();
  std::vector<Json> cases;
  // The scores run 1, 2, 3, 4, 0 and then repeat, so several cases tie. Ties keep their order of
  // arrival: k4, k9 and k11 have 4, k3 and k8 have 3, k2 and k7 have 2, and k1 takes the eighth
  // place ahead of k6 with the same score. Left waiting are k5, k6, k10 and the case whose score
  // is not a number.
  for (int i = 1; i <= 10; ++i) cases.push_back(finding("k" + std::to_string(i), i % 5));
  cases.push_back({{"key", "none"}, {"score", "high"}});
  cases.push_back(finding("k11", 4));
  turn(cases);
  const Json& sent = service.last("/v1/report")->body->at("cases");
  std::vector<std::string> keys;
  for (const Json& c : sent) keys.push_back(c["key"]);
  EXPECT_EQ(keys, (std::vector<std::string>{"k4", "k9", "k11", "k3", "k8", "k2", "k7", "k1"}));
  ASSERT_EQ(loop.pending_cases.size(), 4u);
}

TEST_F(EnrolledTurn, AReportCarriesSixteenResultsAndKeepsTheRest) {
  start();
  for (int i = 0; i < 40; ++i) loop.pending_results.push_back({{"n", i}});
  turn();
  const Json& sent = service.last("/v1/report")->body->at("results");
  // Results leave oldest first: 0 to 15 go now, and the 24 from 16 to 39 wait for later reports.
  ASSERT_EQ(sent.size(), 16u);
  EXPECT_EQ(sent[15]["n"], 15);
  ASSERT_EQ(loop.pending_results.size(), 24u);
  EXPECT_EQ(loop.pending_results.front()["n"], 16);
}

TEST_F(EnrolledTurn, FailuresBackOffAndPrintOncePerRun) {
  start();
  for (int i = 0; i < 6; ++i) service.queue("/v1/report", status_answer(500));
  ::testing::internal::CaptureStderr();
  // The wait doubles from 60 with each failure until the cap: the fifth would be 960 and is held
  // at 900, as is the sixth. The bounds of 0.7 and 1.3 leave room for the random spread, so the
  // second wait may lie between 84 and 156 seconds.
  const double waits[] = {60, 120, 240, 480, 900, 900};
  for (double wait : waits) {
    turn({finding("A", 1)});
    EXPECT_GE(gate_wait(), 0.7 * wait);
    EXPECT_LE(gate_wait(), 1.3 * wait);
    // One second past the gate, so the next turn is free to try again.
    advance(gate_wait() + 1);
  }
  // A failed report gives its cases back. The same key was found six times and merged, so one case
  // is waiting and not six.
  EXPECT_EQ(loop.pending_cases.size(), 1u);
  turn();  // accepted: the count starts again
  EXPECT_EQ(loop.failures, 0u);
  EXPECT_TRUE(loop.pending_cases.empty());
  service.queue("/v1/report", status_answer(500));
  // The gate stands at 30 seconds after a success and has to pass first. This failure begins a new
  // run and prints again, which makes two lines for seven failures.
  advance(31);
  turn({finding("B", 1)});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "brevant: the report did not reach the service: The service answered 500.\n"
            "brevant: the report did not reach the service: The service answered 500.\n");
}

TEST_F(EnrolledTurn, EachFailureKindHasItsLine) {
  struct Case {
    Answer answer;
    bool poison;
    std::string line;
  };
  // An answer that arrives with the wrong protocol word or with accepted false is a failure like
  // one that never came. The last row queues a good answer, so its failure comes from the poisoned
  // lock.
  const std::vector<Case> cases = {
      {Json{{"protocol", "kestrane-v1"}, {"accepted", false}}, false,
       "brevant: the service did not accept the report.\n"},
      {Json{{"protocol", "other"}, {"accepted", true}}, false,
       "brevant: the service did not accept the report.\n"},
      {std::unexpected(ServiceError{ServiceError::Message{"The service could not be reached: x"}}),
       false,
       "brevant: the report did not reach the service: The service could not be reached: x\n"},
      {accepted_answer(), true,
       "brevant: the report did not reach the service: the watcher is not available\n"},
  };
  for (const Case& c : cases) {
    // A new state keeps one case's poison out of the next, and start() has to follow for the loop
    // to take it up.
    state = watch_state_in("pause");
    if (c.poison) state->lock().poison();
    start();
    service.queue("/v1/report", c.answer);
    ::testing::internal::CaptureStderr();
    turn({finding("A", 1)});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
    EXPECT_EQ(loop.failures, 1u);
    EXPECT_EQ(loop.pending_cases.size(), 1u);
  }
}

TEST_F(EnrolledTurn, GateAfterSuccessAndHeartbeat) {
  start();
  {
    // The inner scope lets the lock go before turn(), which needs it to collect these results.
    auto guard = state->lock();
    for (int i = 0; i < 20; ++i) guard->action_results.push_back({{"n", i}});
  }
  turn();
  // Of the 20 results 16 went out and 4 are left, so the gate is a short 5 seconds. The next
  // report takes those 4 and the gate returns to 30.
  EXPECT_NEAR(gate_wait(), 5, 0.01);  // results still queued
  advance(6);
  turn();
  EXPECT_NEAR(gate_wait(), 30, 0.01);
  EXPECT_EQ(service.count("/v1/report"), 2u);
  advance(31);
  turn();  // nothing pending and the heartbeat not yet due
  EXPECT_EQ(service.count("/v1/report"), 2u);
  // Another 345 seconds, 15 per cent more than the default interval of 300, brings the heartbeat
  // due, and a report goes out with nothing pending.
  advance(300 * 1.15);
  turn();
  EXPECT_EQ(service.count("/v1/report"), 3u);
}

TEST_F(EnrolledTurn, ARefusedCredentialReleasesRemovesTheRuleAndEnds) {
  const std::string first(32, '1'), second(32, '2');
  for (bool poisoned : {false, true}) {
    state = watch_state_in("decide");
    // Gives the loop a block rule to take away at its end.
    state->lock()->applied_block = std::vector<std::string>{"8.8.8.8"};
    pause_program(first, 1001);
    pause_program(second, 1002);
    start();
    // Counted after the set-up, so that the comparison below covers this turn alone.
    std::size_t before = netsh_calls();
    service.queue("/v1/report", status_answer(401));
    ServiceCall inner = service.call();
    // The lock fails while the report is on the network.
    ServiceCall call = [&](std::string_view path, const std::optional<Json>& body,
                           const std::optional<std::string>& bearer) {
      // The lock is taken from inside the request, so the loop must not be holding it while it
      // waits for the service.
      if (poisoned) state->lock().poison();
      return inner(path, body, bearer);
    };
    ::testing::internal::CaptureStderr();
    // A 401 on the report ends the loop with code 2 and prints nothing, in both rounds. With the
    // lock poisoned it still ends, but leaves the rule and the paused programs as they are.
    EXPECT_EQ(enrolled_turn(
                  loop, [] { return std::vector<Json>{}; }, call),
              2);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(netsh_calls() > before, !poisoned);
    // Released means resumed by (pid, start): the programs that took reused pids stay as
    // they were, and nothing is ended.
    const int paused_left = poisoned ? 1 : 0;
    EXPECT_EQ(suspends(1001), paused_left);
    EXPECT_EQ(suspends(1002), paused_left);
    EXPECT_EQ(suspends(1501), 1);
    EXPECT_EQ(suspends(1502), 1);
    EXPECT_TRUE(ended().empty());
    auto guard = state->lock();
    if (poisoned) {
      EXPECT_EQ(guard->paused.size(), 2u);
      EXPECT_EQ(guard->applied_block, std::vector<std::string>{"8.8.8.8"});
      continue;
    }
    EXPECT_TRUE(guard->paused.empty());
    EXPECT_TRUE(guard->paused_pairs.empty());
    EXPECT_EQ(guard->applied_block, std::vector<std::string>{});
    std::vector<std::string> results;
    for (const Json& result : guard->action_results) results.push_back(dump_json(result));
    // Each case had two members: the one resumed counts under programs, and the one whose pid was
    // reused counts under gone. The results follow the order in which the cases were paused.
    EXPECT_EQ(results,
              (std::vector<std::string>{
                  R"({"action":"released","gone":1,"key":")" + first + R"(","programs":1})",
                  R"({"action":"released","gone":1,"key":")" + second + R"(","programs":1})"}));
  }
}

TEST_F(EnrolledTurn, CommandsOfAnAcceptedAnswerActOnAPausedCase) {
  const std::string key(32, 'a');
  struct Case {
    std::string action;
    bool held;           // still paused, and held
    int suspends;        // of the case's program afterwards; -1 once it is ended
    std::string result;  // the action result, empty for none
    double gate;
  };
  // A hold keeps the case paused and yields no result, so the gate is the usual 30 seconds. A stop
  // or a release queues a result, and the gate drops to 5 so that it soon reaches the service.
  const std::vector<Case> cases = {
      {"hold", true, 1, "", 30},
      {"stop", false, -1, R"({"action":"stopped","gone":1,"key":")" + key + R"(","programs":1})",
       5},
      {"release", false, 0, R"({"action":"released","gone":1,"key":")" + key + R"(","programs":1})",
       5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    state = watch_state_in("pause");
    pause_program(key, 1001);
    start();
    // The list of ended programs grows across the rounds, so entries up to this length belong to
    // earlier ones and are cut off below.
    const std::size_t ended_before = ended().size();
    service.queue("/v1/report",
                  Json{{"protocol", "kestrane-v1"},
                       {"accepted", true},
                       {"commands", Json::array({{{"action", c.action}, {"key", key}}})}});
    turn({finding("A", 1)});
    EXPECT_EQ(suspends(1001), c.suspends);
    EXPECT_EQ(suspends(1501), 1);  // the program on a reused pid is never touched
    std::vector<uint32_t> now_ended = ended();
    now_ended.erase(now_ended.begin(), now_ended.begin() + ended_before);
    EXPECT_EQ(now_ended, c.suspends == -1 ? std::vector<uint32_t>{1001} : std::vector<uint32_t>{});
    EXPECT_NEAR(gate_wait(), c.gate, 0.01);
    {
      auto guard = state->lock();
      ASSERT_EQ(guard->paused.size(), c.held ? 1u : 0u);
      if (c.held) {
        EXPECT_TRUE(guard->paused[0].held);
      }
      std::vector<std::string> results;
      for (const Json& result : guard->action_results) results.push_back(dump_json(result));
      EXPECT_EQ(results,
                c.result.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.result});
    }
    // The result goes to the service with the next report.
    advance(c.gate + 1);
    std::size_t reports = service.count("/v1/report");
    turn();
    // After a hold nothing is waiting and the heartbeat is not due, so the turn sends no report.
    if (c.result.empty()) {
      EXPECT_EQ(service.count("/v1/report"), reports);
    } else {
      ASSERT_EQ(service.count("/v1/report"), reports + 1);
      EXPECT_EQ(dump_json(service.last("/v1/report")->body->at("results")), "[" + c.result + "]");
    }
  }
}

TEST_F(EnrolledTurn, AStopRemovesTheRuleUnlessTheLockIsPoisoned) {
  for (bool poisoned : {false, true}) {
    state = watch_state_in("kill");
    state->lock()->applied_block = std::vector<std::string>{"8.8.8.8"};
    if (poisoned) state->lock().poison();
    start();
    // A stop already set ends the turn with code 0 before any request is made. With the lock
    // poisoned the loop still ends, but starts no netsh.
    stop_requested = true;
    std::size_t before = netsh_calls();
    EXPECT_EQ(turn(), 0);
    EXPECT_EQ(netsh_calls() > before, !poisoned);
    EXPECT_EQ(service.records.size(), 0u);
    stop_requested = false;
  }
}

// A stop request that comes while a request is on the network (the request then gives up
// waiting) ends the loop at once: no watch step after a pulse, no failure line after a report.
TEST_F(EnrolledTurn, AStopDuringARequestEndsTheTurnAtOnce) {
  for (std::string held : {"/v1/pulse", "/v1/report"}) {
    state = watch_state_in("kill");
    state->lock()->applied_block = std::vector<std::string>{"8.8.8.8"};
    start(with_pulse(30, kStateKey));
    advance(46);  // the first pulse is due
    ServiceCall scripted = service.call();
    ServiceCall call = [&](std::string_view path, const std::optional<Json>& body,
                           const std::optional<std::string>& bearer) -> Answer {
      // When the report is the one held, the pulse before it gets the 404 default, which is
      // ignored, and the turn goes on to the report.
      if (path != held) return scripted(path, body, bearer);
      // Set before the error comes back, so the loop must look at the stop first and not count the
      // answer as a failed report.
      stop_requested = true;
      return std::unexpected(ServiceError{ServiceError::Message{"The agent is stopping."}});
    };
    // The pulse comes before the watch step and the report after it, so this flag shows how far
    // the turn got.
    bool stepped = false;
    std::size_t before = netsh_calls();
    ::testing::internal::CaptureStderr();
    auto code = enrolled_turn(
        loop,
        [&] {
          stepped = true;
          return std::vector<Json>{finding("A", 1)};
        },
        call);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << held;
    EXPECT_EQ(code, 0) << held;
    EXPECT_EQ(stepped, held == "/v1/report") << held;
    EXPECT_GT(netsh_calls(), before) << held;  // the block rule is taken away as at any stop
    EXPECT_TRUE(state->lock()->stopping) << held;  // the responders contain nothing more
    EXPECT_EQ(loop.failures, 0u) << held;
    stop_requested = false;
  }
}

TEST_F(EnrolledTurn, APoisonedLockAfterAcceptanceSkipsTheStatePartWithGateThirty) {
  start();
  ServiceCall inner = service.call();
  ServiceCall poisoning = [&](std::string_view path, const std::optional<Json>& body,
                              const std::optional<std::string>& bearer) {
    // By now the report has been built from the state, so the poison strikes between sending it
    // and taking in the answer. Poison before that point would make the report itself fail.
    state->lock().poison();
    return inner(path, body, bearer);
  };
  service.queue("/v1/report", Json{{"protocol", "kestrane-v1"},
                                   {"accepted", true},
                                   {"interval", 60},
                                   {"exits", {{"addresses", {"1.1.1.1"}}, {"revision", "e"}}}});
  enrolled_turn(
      loop, [] { return std::vector<Json>{finding("A", 1)}; }, poisoning);
  // What does not need the watch state still takes effect: the interval becomes 60, the sent case
  // is dropped and no failure is counted. The exits in the same answer are left out, since they
  // would go into the state.
  EXPECT_NEAR(gate_wait(), 30, 0.01);
  EXPECT_EQ(loop.policy.interval, 60);
  EXPECT_TRUE(loop.pending_cases.empty());
  EXPECT_EQ(loop.failures, 0u);
  EXPECT_TRUE(state->lock()->tor_exits.empty());
}

TEST_F(EnrolledTurn, PendingListsKeepTheNewestThousand) {
  start();
  loop.report_gate = unix_now() + 1000;
  std::vector<Json> cases;
  // Both lists pass the limit by one. The 1001 cases lose k0, and the 1000 results joined by
  // number 1000 from the watch state lose number 0. The closed gate keeps a report from draining
  // the lists first.
  for (int i = 0; i < 1001; ++i) cases.push_back(finding("k" + std::to_string(i), 1));
  for (int i = 0; i < 1000; ++i) loop.pending_results.push_back({{"n", i}});
  state->lock()->action_results.push_back({{"n", 1000}});
  turn(cases);
  ASSERT_EQ(loop.pending_cases.size(), 1000u);
  EXPECT_EQ(loop.pending_cases.front()["key"], "k1");
  ASSERT_EQ(loop.pending_results.size(), 1000u);
  EXPECT_EQ(loop.pending_results.front()["n"], 1);
  EXPECT_EQ(loop.pending_results.back()["n"], 1000);
}

TEST_F(EnrolledTurn, AnAcceptedAnswerSetsTrustedExitsAndPolicy) {
  start();
  service.queue("/v1/report", Json{{"protocol", "kestrane-v1"},
                                   {"accepted", true},
                                   {"trusted", {std::string(32, 'a'), "not-an-id"}},
                                   {"revision", "p1"},
                                   {"fleet", Json::object()},
                                   {"exits", {{"addresses", {"1.1.1.1"}}, {"revision", "e1"}}}});
  turn({finding("A", 1)});
  {
    auto guard = state->lock();
    EXPECT_EQ(guard->tor_exits, std::vector<std::string>{"1.1.1.1"});
    EXPECT_EQ(guard->tor_exit_revision, "e1");
    // Of the two trusted entries, "not-an-id" does not have the form of a case key and is dropped.
    EXPECT_EQ(guard->trusted_cases.size(), 1u);
    // The key is in the reported set once the service has accepted the report that carried it.
    EXPECT_TRUE(guard->reported.contains("A"));
  }
  advance(31);
  turn({finding("B", 1)});
  const Json& body = *service.last("/v1/report")->body;
  // The next report names the revisions taken from the earlier answer: p1 for the policy and e1
  // for the exits.
  EXPECT_EQ(body["have"], "p1");
  EXPECT_EQ(body["exits_have"], "e1");
  EXPECT_EQ(service.last("/v1/report")->bearer, "tok");
}

TEST(TorExits, OnlyAWellFormedListReplacesIt) {
  WatchState state = new_watch_context(nullptr, false, "", 0, "");
  state.tor_exits = {"1.1.1.1"};
  state.tor_exit_revision = "old";
  // A null pointer, a missing revision and addresses that are not an array each leave both fields
  // alone, so the list and its revision go on matching.
  take_tor_exits(state, nullptr);
  Json no_revision = {{"addresses", Json::array()}};
  take_tor_exits(state, &no_revision);
  Json not_array = {{"addresses", "1.2.3.4"}, {"revision", "x"}};
  take_tor_exits(state, &not_array);
  EXPECT_EQ(state.tor_exits, std::vector<std::string>{"1.1.1.1"});
  EXPECT_EQ(state.tor_exit_revision, "old");

  // An empty array is well formed and clears the list, unlike the malformed ones above. The
  // revision of 70 characters is cut to 64.
  Json empty = {{"addresses", Json::array()}, {"revision", std::string(70, 'r')}};
  take_tor_exits(state, &empty);
  EXPECT_TRUE(state.tor_exits.empty());
  EXPECT_EQ(state.tor_exit_revision, std::string(64, 'r'));

  Json many = {{"addresses", Json::array()}, {"revision", "big"}};
  many["addresses"].push_back("2001:DB8::1");
  many["addresses"].push_back("2001:db8:0::1");
  many["addresses"].push_back(5);
  many["addresses"].push_back("nope");
  for (int i = 4; i < 6000; ++i) many["addresses"].push_back("10.0.0.1");
  many["addresses"].push_back("9.9.9.9");  // element 6001: not read
  take_tor_exits(state, &many);
  EXPECT_EQ(state.tor_exits, (std::vector<std::string>{"2001:db8::1", "10.0.0.1"}));
}

}  // namespace
}  // namespace brevant
