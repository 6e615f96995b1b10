/*
 * Starts watch sessions on a fake platform and drives single steps and the persistence search by
 * hand. The fixtures build on each other: `Session` lays out the clock and the process table,
 * `Step` starts a session in report mode on them, and `Persistence` adds a scripted answer for the
 * search program. The threads a session asks for are recorded and not run, so work moves on when a
 * test calls `watch_step` or `add_persistence`.
 */
#include <gtest/gtest.h>

#include "fakes/fake_platform.h"
#include "support/temp_folder.h"
#include "watch/watch.h"

namespace brevant {
namespace {

using namespace std::chrono_literals;
using testing::TempFolder;

constexpr double kNow = 1700000000.0;

// Records the threads a session asks for instead of starting them.
struct RecordedThreads {
  std::vector<std::string> names;
  // Returning true tells the session that the thread was started. The function is thrown away, and
  // with it whatever it held, such as a sender of the wake channel. The lambda keeps a pointer to
  // this recorder, which must outlive its use.
  ThreadStarter starter() {
    return [this](std::string name, std::function<void()>) {
      names.push_back(std::move(name));
      return true;
    };
  }
};

class Session : public ::testing::Test {
 protected:
  Session() {
    fake.clock.set_unix(kNow);
    learn_hours = 24;
    // The agent (4242) under a shell under a terminal, whose parent pid now belongs to a
    // process that started after it.
    fake.processes.add({.pid = 50, .parent = 0, .name = "init", .path = "/init", .start = 900});
    fake.processes.add({.pid = 300, .parent = 50, .name = "term", .path = "/term", .start = 100});
    fake.processes.add({.pid = 310, .parent = 300, .name = "sh", .path = "/sh", .start = 200});
    fake.processes.add({.pid = 4242, .parent = 310, .name = "brevant", .path = "/b", .start = 300});
  }
  ~Session() override { learn_hours = 24; }

  WatchSession start(std::string mode, double decide_after = 20) {
    return start_watch_session_with(dir.path(), std::string(64, 'a'), mode, true, false,
                                    decide_after, {"10.0.0.1", "10.0.0.1", "::1"},
                                    threads.starter());
  }

  fakes::FakePlatform fake;
  TempFolder dir;
  RecordedThreads threads;
};

TEST_F(Session, BuildsTheWatchStateAndAsksForFiveNamedThreads) {
  WatchSession session = start("Kill", 2);
  EXPECT_EQ(threads.names, (std::vector<std::string>{"brevant-starts", "brevant-responder-0",
                                                     "brevant-responder-1", "brevant-responder-2",
                                                     "brevant-responder-3"}));
  EXPECT_FALSE(session.last_full_refresh);
  EXPECT_FALSE(session.woken);
  EXPECT_TRUE(session.persistence_cache.empty());
  // The session holds the only sender no more: the recorded responders are gone.
  EXPECT_TRUE(session.wake.disconnected());

  auto state = session.state->lock();
  EXPECT_TRUE(state->act);
  // `Kill` with a capital is not taken as the mode word `kill`, which gives strength 2. It ends up
  // with the same flags as `pause`: act, with strength 0.
  EXPECT_EQ(state->strength, 0);
  EXPECT_EQ(state->own_pid, 4242u);
  // The walk goes from 4242 (start 300) to 310 (200) and 300 (100). Pid 50 started at 900, after
  // its supposed child, so it is left out.
  EXPECT_EQ(state->own_ancestry, (std::set<uint32_t>{4242, 310, 300}));
  EXPECT_EQ(state->ancestor_starts.at(300), 100u);
  // Learning lasts 24 hours from the fake time: 1700000000 + 86400 = 1700086400, and that end is
  // written to `settled.json` at the start.
  EXPECT_EQ(state->learning_until, kNow + 86400);
  EXPECT_EQ(dir.read("settled.json"), R"({"held":[],"until":1700086400.0})");
  // The 2 passed to `start` is raised to 5.
  EXPECT_EQ(state->decide_after, 5);
  EXPECT_EQ(state->service_addresses, (std::set<std::string>{"10.0.0.1", "::1"}));
  EXPECT_EQ(state->state_folder, dir.path());
  EXPECT_TRUE(state->clean);
  EXPECT_TRUE(state->siege_check);
  EXPECT_FALSE(state->process_feed);
  EXPECT_FALSE(state->web);
  EXPECT_EQ(state->salt, std::string(64, 'a'));
  EXPECT_EQ(state->snapshot, session.snapshot);
  // The first full refresh already filled the snapshot.
  EXPECT_EQ(session.snapshot->lock()->processes.front().pid, 50u);
  EXPECT_EQ(session.snapshot->lock()->processes.size(), 4u);
}

TEST_F(Session, ModeWordsGiveTheirFlags) {
  for (auto [mode, act, strength] : std::vector<std::tuple<std::string, bool, int>>{
           {"report", false, 0}, {"decide", true, 1}, {"kill", true, 2}, {"pause", true, 0}}) {
    WatchSession session = start(mode);
    auto state = session.state->lock();
    EXPECT_EQ(state->act, act) << mode;
    EXPECT_EQ(state->strength, strength) << mode;
  }
}

// ---------------------------------------------------------------------------------------------
// The step

class Step : public Session {
 protected:
  Step() : session(start("report")) {}
  // Whether a step refreshed fully (it notes the time of a full refresh); the process list is
  // new either way.
  bool refreshed_fully() {
    // Moves the fake clock a little, or two full refreshes in a row would note the same time and
    // look like none.
    fake.clock.advance(1ms);
    auto before = session.last_full_refresh;
    fake.processes.add({.pid = ++next_pid, .parent = 1, .name = "n", .path = "/n", .start = 1000});
    watch_step(session);
    bool full = session.last_full_refresh != before;
    EXPECT_EQ(session.snapshot->lock()->processes.back().pid, next_pid);
    EXPECT_FALSE(session.woken);
    return full;
  }
  WatchSession session;
  uint32_t next_pid = 5000;
};

TEST_F(Step, RefreshesOnlyTheProcessListWhenWokenSoonAfterAFullRefresh) {
  EXPECT_TRUE(refreshed_fully());  // the first step always refreshes fully
  EXPECT_TRUE(refreshed_fully());  // not woken

  auto full = *session.last_full_refresh;
  fake.clock.advance(3s);
  session.woken = true;
  EXPECT_FALSE(refreshed_fully());
  // The helper adds the missing 1 ms, so the step runs exactly 4.9 seconds after the full refresh;
  // the quick step before has not moved that time.
  fake.clock.advance(full + 4900ms - fake.clock.monotonic_now() - 1ms);
  session.woken = true;
  EXPECT_FALSE(refreshed_fully());
  fake.clock.advance(full + 5s - fake.clock.monotonic_now() - 1ms);  // 5 s after the full one
  session.woken = true;
  EXPECT_TRUE(refreshed_fully());
}

TEST_F(Step, TakesTheQueuedStartsAndCountsTheCycle) {
  session.starts->lock()->push_back(ProcessStart{"x", "/x", 1, 77, 1, "x", "init"});
  watch_step(session);
  EXPECT_TRUE(session.starts->lock()->empty());
  EXPECT_EQ(session.state->lock()->cycle_count, 1u);
}

// ---------------------------------------------------------------------------------------------
// Persistence of program cases

class Persistence : public Step {
 protected:
  Persistence() {
    fake.programs.script("powershell.exe",
                         {.output = R"([{"Kind":"startup entry","Where":"HKLM\\Run : updater"}])"});
  }
  std::size_t searches() { return fake.programs.starts().size() - before_; }
  Json program_case(std::string path) {
    return Json{{"key", "k"}, {"chain", Json::array()}, {"path", std::move(path)}};
  }
  // Taken after the base fixture has started its session, so programs run during startup do not
  // count as searches.
  std::size_t before_ = fake.programs.starts().size();
};

TEST_F(Persistence, SearchesEachProgramPathOnceAndNeverForOtherSubjects) {
  // One search serves the first two cases. The others are passed over for a missing `chain`, an
  // empty path, a path that is not text, and a `persistence` that is already there and stays as it
  // is.
  std::vector<Json> cases = {
      program_case("C:\\Users\\a\\x.exe"),
      program_case("C:\\Users\\a\\x.exe"),
      Json{{"key", "s"}, {"path", "C:\\Users\\a\\x.exe"}},
      program_case(""),
      Json{{"chain", Json::array()}, {"path", 7}},
      Json{{"chain", Json::array()}, {"path", "C:\\y.exe"}, {"persistence", Json::array()}}};
  add_persistence(session, cases);
  EXPECT_EQ(searches(), 1u);
  Json expected = Json::array({{{"kind", "startup entry"}, {"where", "HKLM\\Run : updater"}}});
  EXPECT_EQ(cases[0]["persistence"], expected);
  EXPECT_EQ(cases[1]["persistence"], expected);
  EXPECT_FALSE(cases[2].contains("persistence"));
  EXPECT_FALSE(cases[3].contains("persistence"));
  EXPECT_EQ(cases[5]["persistence"], Json::array());

  // A path whose search found nothing is not searched again while cached.
  fake.programs.script("powershell.exe", {.output = ""});
  std::vector<Json> more = {program_case("C:\\z.exe")};
  add_persistence(session, more);
  // The second call gets a fresh case, so it is the session's cache, not the case, that stops
  // another search. The total of two is one search from above and one for this path.
  add_persistence(session, more = {program_case("C:\\z.exe")});
  EXPECT_EQ(searches(), 2u);
  EXPECT_FALSE(more[0].contains("persistence"));
}

TEST_F(Persistence, AFullCacheIsEmptiedBeforeTheNextSearch) {
  for (int i = 0; i < 2001; ++i) session.persistence_cache["/prog" + std::to_string(i)] = {};
  std::vector<Json> cases = {program_case("/prog1")};
  add_persistence(session, cases);
  EXPECT_EQ(searches(), 1u);  // cached once, but the cache was emptied first
  // The cache is cleared as a whole, not trimmed, so the path just searched is its one entry.
  EXPECT_EQ(session.persistence_cache.size(), 1u);
}

}  // namespace
}  // namespace brevant
