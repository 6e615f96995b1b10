#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/case_ids.h"
#include "watch/state/paused_world.h"

namespace brevant {
namespace {

using fakes::FakeProcess;
using testing::id;

constexpr double kNow = 1700000000.25;

// The paused-case world with the agent as pid 4242.
class PausedCases : public testing::PausedWorld {
 protected:
  PausedCases() {
    state.own_pid = 4242;
    state.own_ancestry = {4242};
  }
};

TEST_F(PausedCases, TheFileHoldsEachCaseInKeyOrderAndTheStartExactly) {
  const std::string key = "0123456789abcdef0123456789abcdef";
  add_paused_members(state, key, {{1234, 133000000000000001ull}}, "cmd.exe", kNow);
  EXPECT_EQ(paused_file(),
            R"({"0123456789abcdef0123456789abcdef":{"at":1700000000.25,"held":false,)"
            R"("members":[[1234,133000000000000001]],"name":"cmd.exe"}})");
  EXPECT_TRUE(state.paused_file_written);

  // A second cycle joins the same case: one entry, both pairs, the first time. A pair the case
  // lists already is not listed twice. A newer case comes last in the list but the file is in
  // key order.
  add_paused_members(state, key, {{2000, 2}, {1234, 133000000000000001ull}}, "other", kNow + 9);
  add_paused_members(state, id(1), {{std::numeric_limits<uint32_t>::max(), UINT64_MAX}}, "a",
                     std::nan(""));
  ASSERT_EQ(state.paused.size(), 2u);
  EXPECT_EQ(state.paused[0].members,
            (std::vector<ProcessPair>{{1234, 133000000000000001ull}, {2000, 2}}));
  EXPECT_EQ(state.paused[0].at, kNow);
  EXPECT_EQ(state.paused[0].name, "cmd.exe");
  EXPECT_EQ(state.paused[1].key, id(1));
  EXPECT_EQ(paused_file(), R"({"00000000000000000000000000000001":{"at":null,"held":false,)"
                           R"("members":[[4294967295,18446744073709551615]],"name":"a"},)"
                           R"("0123456789abcdef0123456789abcdef":{"at":1700000000.25,"held":false,)"
                           R"("members":[[1234,133000000000000001],[2000,2]],)"
                           R"("name":"cmd.exe"}})");

  // The last case finished: the file goes.
  state.paused.clear();
  save_paused(state);
  EXPECT_FALSE(dir.exists("kestrane-paused.json"));
  EXPECT_FALSE(state.paused_file_written);
}

// A member keeps the cgroup it is to go back to as a third element, read back as it was; an
// older file's members without one read as before. Where the groups would take the file past
// the size a reader accepts, they are left out, and the file is written all the same.
TEST_F(PausedCases, EachMemberKeepsItsGroupOfOriginWithinTheFilesLimit) {
  const std::string key = "0123456789abcdef0123456789abcdef";
  state.paused = {PausedEntry{key, {{1234, 5}, {1300, 6}}, "x", 1, false, {{{1234, 5}, "/a b/c"}}}};
  save_paused(state);
  EXPECT_EQ(paused_file(), R"({"0123456789abcdef0123456789abcdef":{"at":1.0,"held":false,)"
                           R"("members":[[1234,5,"/a b/c"],[1300,6]],"name":"x"}})");
  std::optional<std::vector<PausedEntry>> read = read_paused_cases(dir.path());
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, state.paused);

  PausedEntry large{id(2), {}, "y", 1, false, {}};
  for (uint32_t pid = 100; pid < 600; ++pid) {
    large.members.emplace_back(pid, 7);
    large.origins[{pid, 7}] = "/" + std::string(400, 'g');
  }
  state.paused.push_back(large);
  save_paused(state);
  EXPECT_LE(paused_file().size(), kPausedFileMax);
  read = read_paused_cases(dir.path());
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[0].members, large.members);
  EXPECT_TRUE((*read)[0].origins.empty());
}

TEST_F(PausedCases, NothingIsWrittenWithoutAStateFolder) {
  state.state_folder.reset();
  add_paused_members(state, id(1), {pair(100)}, "tool.exe", kNow);
  EXPECT_EQ(state.paused.size(), 1u);
  EXPECT_FALSE(dir.exists("kestrane-paused.json"));
  EXPECT_FALSE(state.paused_file_written);
}

TEST_F(PausedCases, AReleaseResumesEveryLiveMemberOnceAndRemembersThem) {
  run(100);
  run(101);
  add_paused_members(state, id(1), {pair(100), pair(101)}, "tool.exe", kNow);
  state.paused_pairs = {pair(100), pair(101)};

  finish_paused(state, id(1), FinishHow::release, list_processes(), kNow, false);
  EXPECT_EQ(results(), (std::vector<Json>{Json::parse(R"({"action":"released","gone":0,"key":")" +
                                                      id(1) + R"(","programs":2})")}));
  EXPECT_EQ(fake.processes.get(100)->suspend_count, 0);
  EXPECT_EQ(fake.processes.get(101)->suspend_count, 0);
  EXPECT_TRUE(state.paused.empty() && state.paused_pairs.empty());
  EXPECT_EQ(state.released_pairs, (std::set<ProcessPair>{pair(100), pair(101)}));
  EXPECT_FALSE(dir.exists("kestrane-paused.json"));

  // An unknown case does nothing and queues nothing.
  finish_paused(state, id(1), FinishHow::release, list_processes(), kNow, false);
  EXPECT_TRUE(results().empty());
}

TEST_F(PausedCases, AStopEndsTheLiveMembersLastFirstAndCountsTheGoneOnes) {
  run(111);  // B
  run(112);  // C; A (110) has ended
  add_paused_members(state, id(2), {pair(110), pair(111), pair(112)}, "tool.exe", kNow);
  add_paused_members(state, id(3), {pair(111)}, "tool.exe", kNow);
  state.paused_pairs = {pair(110), pair(111), pair(112)};

  finish_paused(state, id(2), FinishHow::stop, list_processes(), kNow, true);
  EXPECT_EQ(fake.processes.terminated(),
            (std::vector<std::pair<uint32_t, uint32_t>>{{112, 1}, {111, 1}}));
  EXPECT_EQ(results(), (std::vector<Json>{Json::parse(R"({"action":"stopped","fallback":true,)"
                                                      R"("gone":1,"key":")" +
                                                      id(2) + R"(","programs":2})")}));
  // The ended programs stay among those acted on: one still listed for a while (a zombie) is
  // never judged or paused again.
  EXPECT_EQ(state.paused_pairs, (decltype(state.paused_pairs){pair(110), pair(111), pair(112)}));
  EXPECT_TRUE(state.released_pairs.empty());
  // The other case stays, and so does the file.
  ASSERT_EQ(state.paused.size(), 1u);
  EXPECT_EQ(state.paused[0].key, id(3));
  EXPECT_NE(paused_file().find(id(3)), std::string::npos);
  EXPECT_EQ(paused_file().find(id(2)), std::string::npos);
}

TEST_F(PausedCases, TheAgentItselfAndProtectedProgramsAreNeverLiveMembers) {
  run(4242, "brevant.exe", "C:\\Program Files\\Brevant\\brevant.exe");
  run(120, "chrome.exe", "C:\\Program Files\\Google\\chrome.exe");
  run(121);
  std::vector<ProcessPair> members{pair(4242), pair(120), pair(121), {121, 5}};
  std::vector<ProcessEntry> live = live_members(members, list_processes(), state.own_ancestry);
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].pid, 121u);
}

TEST_F(PausedCases, LoadedCasesAreAdoptedWithTheirRunningMembersOnly) {
  run(130);
  run(131);
  run(132, "reused.exe");
  fake.processes.update(132, [](FakeProcess& p) { p.start += 1; });  // the pid was reused
  state.paused_loaded = {
      PausedEntry{id(4), {pair(130), {139, 1}}, "tool.exe", 0, true, {}},  // at 0: adoption time
      PausedEntry{id(5), {pair(132)}, "tool.exe", 5, false, {}},           // reused pid: dropped
      PausedEntry{id(6), {}, "tool.exe", 5, false, {}},                    // no members: dropped
      PausedEntry{id(7), {pair(131)}, "late", 12.5, false, {}},            // a case already there
      PausedEntry{id(8), {pair(131)}, "tool.exe", 12.5, false, {}},
  };
  state.paused = {PausedEntry{id(7), {pair(131)}, "first", 1, false, {}}};

  refresh_paused(state, list_processes(), kNow);
  EXPECT_TRUE(state.paused_loaded.empty());
  EXPECT_EQ(state.paused, (std::vector<PausedEntry>{
                              PausedEntry{id(7), {pair(131)}, "first", 1, false, {}},
                              PausedEntry{id(4), {pair(130)}, "tool.exe", kNow, true, {}},
                              PausedEntry{id(8), {pair(131)}, "tool.exe", 12.5, false, {}},
                          }));
  EXPECT_EQ(state.paused_pairs, (decltype(state.paused_pairs){pair(130), pair(131)}));
  EXPECT_TRUE(state.paused_file_written);
  EXPECT_NE(paused_file().find(id(4)), std::string::npos);
}

TEST_F(PausedCases, InReportModeCasesAreAdoptedAndFinishedWithoutTouchingAProcess) {
  state.act = false;
  run(140);
  state.paused_loaded = {PausedEntry{id(9), {pair(140)}, "tool.exe", 3, false, {}}};
  refresh_paused(state, list_processes(), kNow);
  ASSERT_EQ(state.paused.size(), 1u);
  EXPECT_TRUE(state.paused_pairs.empty());

  finish_paused(state, id(9), FinishHow::stop, list_processes(), kNow, false);
  EXPECT_EQ(results(), (std::vector<Json>{Json::parse(R"({"action":"stopped","gone":0,"key":")" +
                                                      id(9) + R"(","programs":0})")}));
  EXPECT_TRUE(fake.processes.terminated().empty());
  EXPECT_EQ(fake.processes.get(140)->suspend_count, 1);
}

TEST_F(PausedCases, AnUnreadableProcessTableLosesNothing) {
  run(150);
  add_paused_members(state, id(10), {pair(150)}, "tool.exe", kNow);
  state.paused_loaded = {PausedEntry{id(11), {pair(150)}, "tool.exe", 3, false, {}}};
  const std::string before = paused_file();
  fake.processes.fail_list = true;

  refresh_paused(state, list_processes(), kNow);
  finish_paused(state, id(10), FinishHow::release, list_processes(), kNow, false);
  EXPECT_EQ(release_all(state, kNow), 0u);
  EXPECT_EQ(state.paused_loaded.size(), 1u);
  EXPECT_EQ(state.paused.size(), 1u);
  EXPECT_TRUE(results().empty());
  EXPECT_EQ(paused_file(), before);
  EXPECT_EQ(fake.processes.get(150)->suspend_count, 1);

  fake.processes.fail_list = false;
  EXPECT_EQ(release_all(state, kNow), 2u);  // the loaded case was adopted first
  EXPECT_EQ(fake.processes.get(150)->suspend_count, 0);
  EXPECT_FALSE(dir.exists("kestrane-paused.json"));
}

// A paused-programs file that cannot be written (a full disk fails the write, a folder that
// cannot be written the rename; the last case's removal can fail too) keeps the change in
// memory and leaves the save pending; the next save that lands clears it.
TEST_F(PausedCases, ASaveThatDoesNotLandIsLeftPending) {
  struct Row {
    const char* label;
    const char* operation;
    bool file_before;  // a case was saved before the failure
  };
  for (const Row& row :
       {Row{"full disk", "write", false}, Row{"folder not writable", "rename", true},
        Row{"removal refused", "remove", true}}) {
    SCOPED_TRACE(row.label);
    state.paused.clear();
    save_paused(state);
    if (row.file_before) add_paused_members(state, id(20), {pair(200)}, "tool.exe", kNow);
    const std::string before = dir.exists("kestrane-paused.json") ? paused_file() : "";
    fake.files.fail(row.operation, "kestrane-paused.json");

    if (std::string(row.operation) == "remove") {
      finish_paused(state, id(20), FinishHow::release, {ProcessEntry{}}, kNow, false);
      EXPECT_TRUE(state.paused.empty());
    } else {
      add_paused_members(state, id(21), {pair(210)}, "tool.exe", kNow);
      EXPECT_TRUE(paused_but_unlisted(state, pair(210)));
    }
    EXPECT_TRUE(state.paused_file_pending);
    EXPECT_EQ(dir.exists("kestrane-paused.json") ? paused_file() : "", before);
    EXPECT_EQ(state.paused_file_written, row.file_before);

    fake.files.clear_failures();
    save_paused(state);
    EXPECT_FALSE(state.paused_file_pending);
    EXPECT_FALSE(paused_but_unlisted(state, pair(210)));
    EXPECT_EQ(dir.exists("kestrane-paused.json"), !state.paused.empty());
  }
}

// A run that pauses a program of a case it read back from the file before adopting it (a
// responder is quicker than the first cycle) lists the earlier program with the new one, and
// adoption joins them in one case instead of dropping the earlier one.
TEST_F(PausedCases, ALoadedCaseTheRunHoldsAlreadyIsJoinedNotDropped) {
  run(180);
  run(181);
  state.paused_loaded = {PausedEntry{id(14), {pair(180), {189, 1}}, "tool.exe", 7.5, true, {}},
                         PausedEntry{id(15), {{190, 1}}, "gone.exe", 3, false, {}}};
  auto listed = [&](uint32_t pid) {
    return paused_file().find("[" + std::to_string(pid) + "," + std::to_string(start_of(pid)) +
                              "]") != std::string::npos;
  };

  add_paused_members(state, id(14), {pair(181)}, "tool.exe", kNow);
  EXPECT_TRUE(listed(180)) << paused_file();
  EXPECT_TRUE(listed(181)) << paused_file();
  EXPECT_NE(paused_file().find(id(15)), std::string::npos);  // not adopted yet: still listed

  refresh_paused(state, list_processes(), kNow);
  EXPECT_EQ(state.paused,
            (std::vector<PausedEntry>{
                PausedEntry{id(14), {pair(180), pair(181)}, "tool.exe", 7.5, true, {}},
            }));
  EXPECT_TRUE(state.paused_pairs.contains(pair(180)));
  EXPECT_TRUE(listed(180) && listed(181)) << paused_file();
  EXPECT_EQ(paused_file().find(id(15)), std::string::npos);  // its programs are gone
}

// Clean-up after a stop, through stand-ins for the clean-up subsystem.
class CleanupAfterStop : public PausedCases {
 protected:
  CleanupAfterStop() {
    state.strength = 2;
    state.neighbours.quarantine_eligible_files = [this](const std::string& folder,
                                                        const std::vector<std::string>& paths) {
      eligible_asked.push_back(paths);
      EXPECT_EQ(folder, dir.path());
      return paths;
    };
    state.neighbours.clean_up_case = [this](const std::string&, const std::string& key,
                                            const std::vector<std::string>& paths,
                                            const std::vector<std::string>& texts, double now) {
      cleaned.push_back(Json{{"key", key}, {"paths", paths}, {"texts", texts}, {"now", now}});
      std::vector<Json> outcomes;
      for (int i = 0; i < outcomes_given; ++i)
        outcomes.push_back(Json{{"action", "moved"}, {"where", std::to_string(i)}});
      return outcomes;
    };
  }
  std::vector<std::vector<std::string>> eligible_asked;
  std::vector<Json> cleaned;
  int outcomes_given = 1;
};

TEST_F(CleanupAfterStop, OtherRunningCopiesAreEndedFirstAndTheOutcomesCutToTwelve) {
  run(160, "evil.exe", "C:\\Users\\a\\AppData\\evil.exe");
  run(161, "EVIL.EXE", "C:\\USERS\\A\\APPDATA\\EVIL.EXE");   // another copy of the same file
  run(162, "evil.exe", "");                                  // no path: never matched
  run(4242, "evil.exe", "C:\\Users\\a\\AppData\\evil.exe");  // the agent itself
  outcomes_given = 13;
  add_paused_members(state, id(12), {pair(160)}, "evil.exe", kNow);

  finish_paused(state, id(12), FinishHow::stop, list_processes(), kNow, false);
  EXPECT_EQ(fake.processes.terminated(),
            (std::vector<std::pair<uint32_t, uint32_t>>{{160, 1}, {161, 1}}));
  std::vector<Json> taken = results();
  ASSERT_EQ(taken.size(), 1u);
  const Json& cleanup = taken[0]["cleanup"];
  ASSERT_EQ(cleanup.size(), 12u);
  EXPECT_EQ(
      cleanup[0],
      (Json{{"action", "ended"}, {"kind", "another running copy"}, {"where", "1 program(s)"}}));
  EXPECT_EQ(cleanup[11]["where"], "10");
  EXPECT_EQ(cleaned,
            (std::vector<Json>{Json{{"key", id(12)},
                                    {"paths", Json::array({"C:\\Users\\a\\AppData\\evil.exe"})},
                                    {"texts", Json::array()},
                                    {"now", kNow}}}));
}

TEST_F(CleanupAfterStop, HandsOnTheSearchTextsAndDoesNothingWhenItMayNot) {
  run(170, "evil.exe", "C:\\x\\evil.exe");
  const std::vector<ProcessEntry> rows = list_processes();
  std::vector<Json> outcomes = cleanup_after_stop(state, id(13), rows, rows, {"1.2.3.4"}, kNow);
  EXPECT_EQ(outcomes.size(), 1u);  // no other copy runs
  ASSERT_EQ(cleaned.size(), 1u);
  EXPECT_EQ(cleaned[0]["texts"], Json::array({"1.2.3.4"}));

  for (auto change : std::vector<std::function<void(WatchState&)>>{
           [](WatchState& s) { s.state_folder.reset(); }, [](WatchState& s) { s.clean = false; },
           [](WatchState& s) { s.act = false; }}) {
    WatchState other = state;
    change(other);
    EXPECT_TRUE(cleanup_after_stop(other, id(13), rows, rows, {}, kNow).empty());
  }
  EXPECT_EQ(cleaned.size(), 1u);

  // Without the neighbour built: nothing eligible, no outcomes.
  state.neighbours = {};
  EXPECT_TRUE(cleanup_after_stop(state, id(13), rows, rows, {}, kNow).empty());
}

}  // namespace
}  // namespace brevant
