/*
 * Checks the bookkeeping of a watch cycle: taking in queued starts, running pending clean-ups,
 * dropping marks whose time is over, and settling what is paused. A test puts processes into the
 * fake system and entries into world.state, runs a cycle and compares both sides afterwards.
 * Programs are matched by process id together with start time, so a reused id does not pass for
 * the old process. Some tests also set the paused-programs file or the cycle's copy of the process
 * table at odds with the state, to see which one the cycle believes.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_folder.h"
#include "watch/watch_world.h"

namespace brevant::testing {
namespace {

// Matching the id alone is enough here, since each world in these tests gets a single start.
bool tracked(const World& world, uint32_t pid) {
  return std::any_of(world.state.tracked.begin(), world.state.tracked.end(),
                     [&](const TrackedProgram& p) { return p.pid == pid; });
}

// Without a path the program lies in System32, so a case about location must pass its own. The
// start time is one second before kT0.
ProcessStart start(uint32_t pid, uint32_t parent, std::string name, std::string parent_name,
                   std::string path = "") {
  if (path.empty()) path = "C:\\Windows\\System32\\" + name;
  return ProcessStart{name, path, filetime_of(kT0 - 1), pid, parent, name + " /c x", parent_name};
}

TEST(CycleFrame, WhichQueuedStartsAreTracked) {
  struct Case {
    const char* label;
    ProcessStart start;
    bool noted;
  };
  // The pairs differ in the one thing that decides: cmstp.exe counts by its parent, a child of
  // Outlook by its folder. Parent 4242 is the agent itself, so the shell it starts is left out.
  const Case cases[] = {
      {"cmstp from explorer", start(10, 9, "cmstp.exe", "explorer.exe"), false},
      {"cmstp from powershell", start(10, 9, "cmstp.exe", "powershell.exe"), true},
      {"outlook child in Downloads",
       start(10, 9, "invoice.exe", "OUTLOOK.EXE", "C:\\Users\\bob\\Downloads\\invoice.exe"), true},
      {"outlook child in Program Files",
       start(10, 9, "app.exe", "outlook.exe", "C:\\Program Files\\App\\app.exe"), false},
      {"a shell", start(10, 9, "cmd.exe", "explorer.exe"), true},
      {"a reconnaissance tool", start(10, 9, "nltest.exe", "services.exe"), true},
      {"a script tool the agent started", start(10, 4242, "powershell.exe", "brevant.exe"), false},
      {"anything else", start(10, 9, "notepad.exe", "explorer.exe"), false},
  };
  for (const Case& c : cases) {
    World world;
    // The process is not added to the world's table, so tracking rests on the queued start alone.
    // A new world for each case makes tracked[0] that case's record.
    world.cycle({c.start});
    EXPECT_EQ(tracked(world, 10), c.noted) << c.label;
    if (c.noted) {
      EXPECT_EQ(world.state.tracked[0].cmdline, c.start.command_line) << c.label;
      EXPECT_EQ(world.state.tracked[0].parent_name, c.start.parent_name) << c.label;
    }
  }
}

TEST(CycleFrame, QueuedCleanUpsKeepTwelveOutcomes) {
  TempFolder folder;
  World world(true, 2);
  world.state.state_folder = folder.path();
  world.add(50, 4, "explorer.exe");
  int calls = 0;
  world.state.neighbours.clean_up_case = [&](const std::string&, const std::string&,
                                             const std::vector<std::string>&,
                                             const std::vector<std::string>& texts, double) {
    EXPECT_TRUE(texts.empty());
    std::vector<Json> outcomes;
    for (int i = 0; i < 8; ++i) {
      outcomes.push_back(Json{{"action", "disabled"},
                              {"kind", "startup entry"},
                              {"where", std::to_string(calls) + "." + std::to_string(i)}});
    }
    ++calls;
    return outcomes;
  };
  ProcessEntry ended{"evil.exe", "C:\\Users\\bob\\evil.exe", 1, 60, 50};
  // Two clean-ups under one key give sixteen outcomes, and the first twelve are kept: eight from
  // the first call, 0.0 to 0.7, then 1.0 to 1.3 from the second. Later ones are dropped, not the
  // earlier.
  world.state.pending_cleanups = {{"k", {ended}}, {"k", {ended}}};
  world.cycle();
  EXPECT_TRUE(world.state.pending_cleanups.empty());
  const std::vector<Json>& steps = world.state.cleanup_steps.at("k");
  ASSERT_EQ(steps.size(), 12u);
  EXPECT_EQ(steps[7]["where"], "0.7");
  EXPECT_EQ(steps[8]["where"], "1.0");
  EXPECT_EQ(steps[11]["where"], "1.3");
}

TEST(CycleFrame, UpkeepOfMarksAndCounters) {
  World world;
  // Each value is the time at which the mark ends. A mark ending exactly now is dropped, so only
  // the one half a second ahead is left.
  world.state.attacking = {{1, world.now}, {2, world.now + 0.5}, {3, world.now - 1}};
  world.state.responder_acted = true;
  world.cycle();
  EXPECT_EQ(world.state.attacking, (std::map<uint32_t, double>{{2, world.now + 0.5}}));
  EXPECT_FALSE(world.state.responder_acted);
  // An empty cycle still counts.
  EXPECT_EQ(world.state.cycle_count, 1u);
  EXPECT_EQ(world.state.process_count, 0u);
  world.add(10, 4, "a.exe");
  world.add(11, 4, "b.exe");
  world.connect(TcpConnection{"93.184.216.9", "10.0.0.2", 10, 50000, 443, false});
  world.cycle();
  EXPECT_EQ(world.state.cycle_count, 2u);
  EXPECT_EQ(world.state.process_count, 2u);
  EXPECT_EQ(world.state.connection_count, 1u);
}

TEST(CycleFrame, DecideFallbackStopsOnlyWhatWaitedLongEnough) {
  World world(true, 1);
  world.state.fallback_kill = true;
  ProcessEntry a = world.add(60, 4, "a.exe");
  ProcessEntry b = world.add(61, 4, "b.exe");
  ProcessEntry c = world.add(62, 4, "c.exe");
  // The limit is 20 seconds, inclusive: 19.9 stays paused and 20.0 is stopped. The entry whose
  // flag is true stays although it has waited 1000 seconds, so that flag outranks the time.
  world.state.paused = {
      PausedEntry{"young", {{a.pid, a.start}}, "a.exe", world.now - 19.9, false, {}},
      PausedEntry{"due", {{b.pid, b.start}}, "b.exe", world.now - 20.0, false, {}},
      PausedEntry{"held", {{c.pid, c.start}}, "c.exe", world.now - 1000, true, {}},
  };
  world.cycle();
  ASSERT_EQ(world.state.paused.size(), 2u);
  EXPECT_EQ(world.state.paused[0].key, "young");
  EXPECT_EQ(world.state.paused[1].key, "held");
  ASSERT_EQ(world.state.action_results.size(), 1u);
  EXPECT_EQ(world.state.action_results[0]["key"], "due");
  EXPECT_EQ(world.state.action_results[0]["fallback"], true);
  EXPECT_EQ(world.fake.processes.terminated(),
            (std::vector<std::pair<uint32_t, uint32_t>>{{61, 1}}));

  // Without the fallback flag, or outside decide mode, nothing is stopped.
  for (auto [strength, fallback] : {std::pair<uint8_t, bool>{1, false}, {0, true}}) {
    World other(true, strength);
    other.state.fallback_kill = fallback;
    ProcessEntry d = other.add(60, 4, "d.exe");
    other.state.paused = {
        PausedEntry{"due", {{d.pid, d.start}}, "d.exe", other.now - 100, false, {}}};
    other.cycle();
    EXPECT_EQ(other.state.paused.size(), 1u);
  }
}

// `forget` removed the file while the agent runs: the cases go, and their programs run again.
TEST(CycleFrame, ForgottenPausedFileLetsTheCasesGoRunning) {
  TempFolder folder;
  World world(true, 0);
  world.state.state_folder = folder.path();
  ProcessEntry a = world.add(60, 4, "a.exe");
  // The list alone suspends nothing; the fake process must be suspended too, or the check that it
  // runs again would prove nothing.
  world.fake.processes.update(60, [](fakes::FakeProcess& p) { p.suspend_count = 1; });
  world.state.paused = {PausedEntry{"k", {{a.pid, a.start}}, "a.exe", world.now, false, {}}};
  world.state.paused_pairs = {{a.pid, a.start}};
  // This flag says that the list reached the disk. Only then does a missing file mean a `forget`;
  // the next test has the flag's other side, where the last write failed.
  world.state.paused_file_written = true;
  world.cycle();  // the file was never there: `forget` removed it
  EXPECT_TRUE(world.state.paused.empty());
  EXPECT_TRUE(world.state.paused_pairs.empty());
  // The pair is also recorded as released, which keeps the engine from pausing the same program
  // again straight away.
  EXPECT_TRUE(world.state.released_pairs.contains({a.pid, a.start}));
  EXPECT_FALSE(world.state.paused_file_written);
  EXPECT_EQ(world.suspends(60), 0);
  EXPECT_TRUE(world.state.action_results.empty());
}

// While the paused-programs file could not be written it does not hold the list: its absence
// (a `forget` removed what it held) drops no case, and the cycle writes the whole list again.
TEST(CycleFrame, APausedFileThatCouldNotBeWrittenIsWrittenAgainNotTakenForAForget) {
  TempFolder folder;
  World world(true, 0);
  world.state.state_folder = folder.path();
  ProcessEntry a = world.add(60, 4, "a.exe");
  ProcessEntry b = world.add(61, 4, "b.exe");
  // This call writes the file with "ka" in it. The failure set up next hits the write for "kb", so
  // the state holds two cases while the file still lists one.
  add_paused_members(world.state, "ka", {{a.pid, a.start}}, "a.exe", world.now);
  world.fake.files.fail("write", "kestrane-paused.json", "No space left on device");
  add_paused_members(world.state, "kb", {{b.pid, b.start}}, "b.exe", world.now);
  ASSERT_TRUE(folder.exists("kestrane-paused.json"));
  ASSERT_EQ(folder.read("kestrane-paused.json").find("kb"), std::string::npos);
  std::filesystem::remove(folder.file("kestrane-paused.json"));
  // Writing must work again before the cycle runs, as the cycle is expected to put both cases back
  // into the file.
  world.fake.files.clear_failures();

  world.cycle();
  // Had the missing file been taken for a `forget`, both cases would be gone and their pairs
  // released.
  EXPECT_EQ(world.state.paused.size(), 2u);
  EXPECT_TRUE(world.state.released_pairs.empty());
  std::string listed = folder.read("kestrane-paused.json");
  EXPECT_NE(listed.find("\"ka\""), std::string::npos) << listed;
  EXPECT_NE(listed.find("\"kb\""), std::string::npos) << listed;
}

TEST(CycleFrame, AncestorWhosePidWasReusedIsNoLongerProtected) {
  World world;
  ProcessEntry parent = world.add(30, 4, "services.exe");
  world.add(31, 4, "other.exe");
  world.state.own_ancestry = {4242, 30, 31, 32};
  // An ancestor stays protected while the running process still has the start time noted here. 30
  // matches; 31 is off by 5, so its id now belongs to another process; 32 is not running. 4242 has
  // no noted start and stays regardless.
  world.state.ancestor_starts = {{30, parent.start}, {31, parent.start + 5}, {32, 7}};
  world.cycle();
  EXPECT_EQ(world.state.own_ancestry, (std::set<uint32_t>{4242, 30}));
  EXPECT_EQ(world.state.ancestor_starts.size(), 1u);
}

TEST(CycleFrame, ResponderPausesNoCaseTookAreLetGo) {
  World world(true, 0);
  ProcessEntry waiting = world.add(70, 4, "notepad.exe");
  ProcessEntry old = world.add(71, 4, "notepad.exe");
  ProcessEntry late = world.add(73, 4, "notepad.exe");
  for (uint32_t pid : {70u, 71u, 73u}) {
    world.fake.processes.update(pid, [](fakes::FakeProcess& p) { p.suspend_count = 1; });
  }
  // The cycle's copy was taken before 73 started.
  std::erase_if(world.snapshot->lock()->processes,
                [](const ProcessEntry& row) { return row.pid == 73; });
  // The limit is one minute and must be exceeded: 70 has waited exactly 60 seconds and stays
  // suspended, 71 with 60.5 is resumed. 72 was never added, so its entry goes at once, whatever
  // its age.
  world.state.responder_pauses = {{{70, waiting.start}, world.now - 60},
                                  {{71, old.start}, world.now - 60.5},
                                  {{72, 5}, world.now},
                                  {{73, late.start}, world.now}};
  world.cycle();
  // Waited a minute: resumed and dropped; a gone process dropped; the rest still wait, the one
  // the copy does not list yet too.
  EXPECT_EQ(world.suspends(70), 1);
  EXPECT_EQ(world.suspends(71), 0);
  // 73 is missing from the copy but still runs in the fake system. Dropping its entry on the word
  // of the copy would leave it suspended with nothing left to resume it.
  EXPECT_EQ(world.suspends(73), 1);
  EXPECT_EQ(world.state.responder_pauses.size(), 2u);
  EXPECT_TRUE(world.state.responder_pauses.contains({70, waiting.start}));
  EXPECT_TRUE(world.state.responder_pauses.contains({73, late.start}));
}

}  // namespace
}  // namespace brevant::testing
