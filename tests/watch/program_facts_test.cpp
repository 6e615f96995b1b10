/*
 * Runs the watch cycle's fact gathering over a fake machine and checks what it concludes about who
 * started a program and what the program talks to. Most tests put process rows into a World, pass
 * the matching ProcessStart to world.cycle and read the outcome back from world.state, where
 * tracked programs and command streams pile up from one cycle to the next. The agent findings are
 * tested on plain lists of timed commands, without a world. The last two tests build a
 * CycleContext by hand, so they choose the state and the tracked program themselves.
 */
#include <gtest/gtest.h>

#include "watch/engine_parts.h"
#include "watch/watch_world.h"

namespace brevant::testing {
namespace {

using Commands = std::vector<std::pair<double, std::string>>;

// Throws when the pid is not tracked, so a lost program ends the test instead of giving a null to
// check. The result refers into state.tracked: read it before anything changes that list.
const TrackedProgram& tracked(const World& world, uint32_t pid) {
  for (const TrackedProgram& p : world.state.tracked) {
    if (p.pid == pid) return p;
  }
  throw std::runtime_error("not tracked");
}

TEST(ProgramFacts, SixCommandsUnderOneOfficeProgramFormAStream) {
  World world;
  world.add(10, 4, "WINWORD.EXE", "C:\\Program Files\\Office\\WINWORD.EXE", 3600);
  world.add(11, 10, "cmd.exe", "C:\\Windows\\System32\\cmd.exe", 1000);
  const char* tools[] = {"net.exe",    "nltest.exe", "dsquery.exe",
                         "setspn.exe", "reg.exe",    "net1.exe"};
  // The uneven last time tests the rounding of the span: 40.5 s is expected as 40, while the table
  // in AgentFindings expects 0.9 s as 1. Neither cutting off nor rounding halves up gives both.
  const double at[] = {0, 8, 16, 24, 32, 40.5};
  for (uint32_t i = 0; i < 6; ++i) {
    world.now = kT0 + at[i];
    // The fake clock moves together with world.now, so code that asks the clock and code that is
    // handed the time agree.
    world.fake.clock.set_unix(world.now);
    ProcessEntry row = world.add(20 + i, 11, tools[i], "", 0.5);
    world.cycle(
        {ProcessStart{row.name, row.path, row.start, row.pid, 11,
                      std::string(tools[i]) + "  /domain   " + std::to_string(i), "cmd.exe"}});
  }
  ASSERT_EQ(world.state.command_streams.size(), 1u);
  const CommandStream& stream = world.state.command_streams[0];
  // The launcher is WINWORD.EXE (10), not the cmd.exe (11) that is the direct parent: shells are
  // walked through.
  EXPECT_EQ(stream.launcher, 10u);
  ASSERT_EQ(stream.commands.size(), 6u);
  // Runs of spaces shrink to one. The time is that of the cycle, kT0, not the process's own start
  // half a second earlier.
  EXPECT_EQ(stream.commands[0], (std::pair<double, std::string>{kT0, "net.exe /domain 0"}));
  EXPECT_EQ(tracked(world, 25).origin, "WINWORD.EXE");
  EXPECT_EQ(agent_findings(stream.commands, world.now),
            (std::vector<AgentFinding>{{"agent_command_stream", {6, 40}}}));
  // Each program adds its command once.
  world.cycle();
  EXPECT_EQ(world.state.command_streams[0].commands.size(), 6u);
}

TEST(ProgramFacts, AgentFindings) {
  struct Case {
    const char* label;
    Commands commands;
    std::vector<AgentFinding> expected;
  };
  double t = kT0;
  // A stream needs six distinct texts: the six commands with only four distinct ones give
  // duplicates but no stream. Retries need three neighbouring pairs that differ in a word, so four
  // commands give {3}, and one equal pair among them leaves two, too few.
  const Case cases[] = {
      {"six in one second",
       {{t, "a"}, {t, "b"}, {t, "c"}, {t, "d"}, {t, "e"}, {t + 0.9, "f"}},
       {{"agent_command_stream", {6, 1}}}},
      {"five distinct", {{t, "a"}, {t, "b"}, {t, "c"}, {t, "d"}, {t, "e"}}, {}},
      {"older than 180 s left out",
       {{t - 181, "z"}, {t, "a"}, {t, "b"}, {t, "c"}, {t, "d"}, {t, "e"}},
       {}},
      {"retries of four tokens",
       {{t - 100, "net user alice /domain"},
        {t - 80, "net user bob /domain"},
        {t - 60, "net user carol /domain"},
        {t - 40, "net user dave /domain"}},
       {{"agent_retry_variation", {3}}}},
      {"retries of three tokens",
       {{t - 100, "net user alice"},
        {t - 80, "net user bob"},
        {t - 60, "net user carol"},
        {t - 40, "net user dave"}},
       {}},
      {"equal neighbours count neither way",
       {{t - 100, "net user alice /domain"},
        {t - 90, "net user alice /domain"},
        {t - 80, "net user bob /domain"},
        {t - 60, "net user carol /domain"}},
       {}},
      {"duplicates with four distinct",
       {{t, "whoami"},
        {t + 1, "whoami"},
        {t + 3, "whoami"},
        {t + 4, "hostname"},
        {t + 5, "ipconfig"},
        {t + 6, "systeminfo"}},
       {{"agent_parallel_duplicates", {2}}}},
      {"duplicates with three distinct",
       {{t, "whoami"},
        {t + 1, "whoami"},
        {t + 3, "whoami"},
        {t + 4, "hostname"},
        {t + 5, "ipconfig"}},
       {}},
      {"empty texts are no commands", {{t, ""}, {t, ""}}, {}},
  };
  for (const Case& c : cases) {
    // Judged at t + 6, so ages are 6 s more than the table shows: the command at t - 181 is 187 s
    // old and drops out, which leaves five.
    EXPECT_EQ(agent_findings(c.commands, t + 6), c.expected) << c.label;
  }
}

// A program under a chain of ancestors; the names listed parent first.
void chain_world(World& world, const std::vector<std::string>& ancestors) {
  uint32_t pid = 100;
  uint32_t parent = 4;
  // Goes from the oldest ancestor to the parent, so the last name listed gets pid 100. In the
  // first case explorer.exe is 100, winword.exe 101, cmd.exe 102 and the parent powershell.exe
  // 103.
  for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) {
    // The age falls as the pid rises, so each child is younger than its parent and no link looks
    // like a reused id.
    world.add(pid, parent, *it, "", 1000 - pid);
    parent = pid++;
  }
  world.add(50, parent, "powershell.exe", "", 1, "powershell -c whoami");
  // Nothing is tracked beforehand, so what a test reads back comes from its own cycle.
  world.state.tracked.clear();
}

TEST(ProgramFacts, OriginWalk) {
  struct Case {
    const char* label;
    std::vector<std::string> ancestors;
    std::string origin;
    uint32_t launcher;
  };
  // In the last case the walk counts cmd.exe (105), bash (104), sh (103), cmd.exe (102) and stops
  // at pwsh.exe (101), a shell itself; explorer.exe is not reached.
  const Case cases[] = {
      {"through two shells",
       {"powershell.exe", "cmd.exe", "winword.exe", "explorer.exe"},
       "winword.exe",
       101},
      {"a parent that is no shell", {"explorer.exe", "userinit.exe"}, "", 101},
      {"five shells end on the fifth ancestor",
       {"cmd.exe", "bash", "sh", "cmd.exe", "pwsh.exe", "explorer.exe"},
       "pwsh.exe",
       101},
  };
  for (const Case& c : cases) {
    World world;
    chain_world(world, c.ancestors);
    ProcessEntry program = world.row(50);
    world.cycle({ProcessStart{program.name, program.path, program.start, 50, program.parent,
                              "powershell -c whoami", ""}});
    EXPECT_EQ(tracked(world, 50).origin, c.origin) << c.label;
    ASSERT_EQ(world.state.command_streams.size(), 1u) << c.label;
    // Without an origin the stream is filed under the direct parent.
    uint32_t expected_launcher = c.origin.empty() ? program.parent : c.launcher;
    EXPECT_EQ(world.state.command_streams[0].launcher, expected_launcher) << c.label;
  }
}

// A loop an earlier request left behind runs under the system's first process now; the shell
// it runs (50) came from the web server all the same. The records of the starts tell so, at the
// start (the origin it was judged with) or at the cycle's own walk, and a walk over the parents
// shown now never takes that origin back.
TEST(ProgramFacts, AnOriginTheRecordsGaveStays) {
  struct Case {
    const char* label;
    bool judged_with_origin;  // the start came with the web server as its origin
    bool records_kept;        // the lineage holds the loop's making
  };
  const Case cases[] = {
      {"the start's origin", true, false},
      {"the cycle's walk through the records", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    World world;
    world.add(1, 0, "systemd", "/usr/lib/systemd/systemd", 5000);
    world.add(100, 1, "nginx", "/usr/sbin/nginx", 4000);
    world.add(300, 1, "sh", "/bin/sh", 3000, "sh -c while :; do read l < F && sh -c \"$l\"; done");
    ProcessEntry loop_shell = world.row(300);
    ProcessEntry shell = world.add(50, 300, "sh", "/bin/sh", 1, "sh -c id");
    world.state.tracked.clear();
    if (c.records_kept) {
      world.state.lineage = std::make_shared<ProcessLineage>();
      // The records lead from 50 over 300 and 200 to nginx (100). Process 200 has no row, and the
      // row of 300 shows parent 1, so only the lineage can give this answer.
      world.state.lineage->note_forks({{200, 100, 1}, {300, 200, 2}, {50, 300, 3}});
      world.state.lineage->note_lookup(200, 100, filetime_of(world.now - 3500), 0, "sh");
      world.state.lineage->note_lookup(300, 200, loop_shell.start, 0, "sh");
    }
    ProcessStart start{shell.name, shell.path, shell.start, 50, 300, "sh -c id", "sh"};
    if (c.judged_with_origin) {
      start.origin = "nginx";
      start.origin_pid = 100;
      start.origin_by_records = true;
    }
    // The second round brings no start, so only the shown parents (50, 300, 1) are left to walk,
    // and they must not replace nginx.
    for (int round = 0; round < 2; ++round) {
      world.cycle(round == 0 ? StartQueue{start} : StartQueue{});
      EXPECT_EQ(tracked(world, 50).origin, "nginx");
      ASSERT_EQ(world.state.command_streams.size(), 1u);
      EXPECT_EQ(world.state.command_streams[0].launcher, 100u);
    }
  }
}

TEST(ProgramFacts, ParentThatExitedKeepsItsName) {
  World world;
  // Parent 77 has no row. Its name can only come from the start, and the walk cannot go past it,
  // so there is no origin and 77 is the launcher.
  world.cycle({ProcessStart{"powershell.exe", "C:\\x\\powershell.exe", filetime_of(kT0 - 1), 50, 77,
                            "powershell -c whoami", "cmd.exe"}});
  const TrackedProgram& p = tracked(world, 50);
  EXPECT_EQ(p.parent_name, "cmd.exe");
  EXPECT_EQ(p.origin, "");
  EXPECT_EQ(world.state.command_streams[0].launcher, 77u);
}

TEST(ProgramFacts, ViewFromTheRecord) {
  World world;
  world.state.tor_exits = {"1.2.3.4"};
  CycleContext cycle(world.state, world.now, world.facts, "windows");
  TrackedProgram program;
  program.name = "app.exe";
  program.remotes = {{"8.8.8.8", 53, {"~watched.example", "dns.google"}},
                     {"1.1.1.1", 443, {}},
                     {"10.0.0.5", 445, {}}};
  program.signature = SignatureResult{"", ""};
  ProgramFacts facts;
  facts.parent_text = "explorer.exe";
  facts.endpoint_names = {"1.1.1.1", "dns.google"};
  // Written after the context was made, so the view has to read the live state. One of two
  // endpoints is shared, which gives 0.5; measured against the union of three it would be a third.
  world.state.baseline["key"] = BaselineEntry{{"1.1.1.1", "other"}, world.now - 2 * 86400, 0};
  world.state.trusted_cases = {"key"};

  ProcessView view = program_view(cycle, program, facts, "key");
  EXPECT_EQ(view.baseline_days, 2.0);
  EXPECT_EQ(view.baseline_overlap, 0.5);
  EXPECT_TRUE(view.trusted);
  EXPECT_EQ(view.parent_name, "explorer.exe");
  EXPECT_EQ(view.cmdline, "");
  EXPECT_EQ(view.signature, (Signature{"", ""}));
  EXPECT_EQ(view.exits, world.state.tor_exits);
  EXPECT_EQ(view.system, "windows");
  EXPECT_FALSE(view.served);

  ProcessView unknown = program_view(cycle, program, facts, "other key");
  EXPECT_EQ(unknown.baseline_days, 0.0);
  EXPECT_EQ(unknown.baseline_overlap, 0.0);
  EXPECT_FALSE(unknown.trusted);
}

TEST(ProgramFacts, EndpointNamesTakeThePlainNameOrTheAddress) {
  World world;
  world.add(80, 4, "app.exe", "", 100, "app");
  TrackedProgram& program = world.state.tracked.emplace_back();
  program.name = "app.exe";
  program.pid = 80;
  // Taken from the row, so that pid and start together name the same process.
  program.start = world.row(80).start;
  program.remotes = {{"8.8.8.8", 53, {"dns.google", "~watched.example"}},
                     {"1.1.1.1", 443, {}},
                     {"10.0.0.5", 445, {}},
                     {"8.8.4.4", 53, {"dns.google"}}};
  CycleContext cycle(world.state, world.now, world.facts, "windows");
  copy_snapshot(cycle);
  ProgramFacts facts = program_facts(cycle, program);
  EXPECT_EQ(facts.endpoint_names, (std::vector<std::string>{"1.1.1.1", "dns.google"}));
}

}  // namespace
}  // namespace brevant::testing
