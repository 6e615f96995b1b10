#include <gtest/gtest.h>

#include "fakes/fake_platform.h"
#include "win/win.h"

namespace brevant {
namespace {

using fakes::FakeProcess;

// The inner shell (400) as the poller looked it up, with the parent the system shows.
ProcessStart inner_shell(uint32_t parent, std::string parent_name) {
  ProcessStart start;
  start.name = "sh";
  start.path = "/bin/sh";
  start.start = 1300;
  start.pid = 400;
  start.parent = parent;
  start.parent_name = std::move(parent_name);
  return start;
}

// A web server (100) whose shell (200) starts, through a launcher (300) or not, an inner shell
// (400), the start judged; what still runs and what the poller looked up differ by case.
TEST(JudgedParent, IsTheProcessTheWorkCameFrom) {
  struct Running {
    uint32_t pid, parent;
    const char* path;
    uint64_t start;
  };
  struct Case {
    const char* label;
    std::vector<platform::ProcessFork> forks;  // pid, maker, time
    std::vector<Running> running;              // besides the start itself
    std::vector<uint32_t> looked_up;           // makers the poller looked up (and sent)
    uint32_t system_parent;                    // the start's parent as the system shows it
    bool forked;                               // the start still runs its maker's program
    uint32_t parent;
    const char* name;
    uint32_t program_pid;
  };
  const Running httpd{100, 1, "/usr/sbin/httpd", 1000};
  const Running shell{200, 100, "/bin/sh", 1100};
  const Running sleep_now{200, 100, "/bin/sleep", 1100};  // the shell ran sleep since
  const Running timeout{300, 200, "/usr/bin/timeout", 1200};
  const std::vector<platform::ProcessFork> shell_then_inner{{200, 100, 1}, {400, 200, 2}};
  const std::vector<platform::ProcessFork> through_timeout{
      {200, 100, 1}, {300, 200, 2}, {400, 300, 3}};
  const Case cases[] = {
      {"a shell that ended before it was looked up is passed over", shell_then_inner,
       {httpd}, {}, 1, false, 100, "httpd", 0},
      {"one the poller looked up that ended before its verdict held anything too",
       shell_then_inner, {httpd}, {200}, 1, false, 100, "httpd", 0},
      {"a maker the poller looked up that still runs is the parent", shell_then_inner,
       {httpd, shell}, {200}, 200, false, 200, "sh", 0},
      {"one it has not looked up yet is passed over", shell_then_inner, {httpd, shell}, {}, 200,
       false, 100, "httpd", 0},
      {"a launcher that waits for it is passed over, and the shell that ended", through_timeout,
       {httpd, timeout}, {}, 300, false, 100, "httpd", 0},
      {"a fork of a shell that ended runs the shell's program, with its parent", shell_then_inner,
       {httpd}, {}, 1, true, 100, "httpd", 0},
      {"a fork of a judged shell that ran another program since is judged as the shell",
       shell_then_inner, {httpd, sleep_now}, {200}, 200, true, 100, "httpd", 200},
      {"four makers that ended unseen are passed over",
       {{201, 100, 1}, {202, 201, 2}, {203, 202, 3}, {204, 203, 4}, {400, 204, 5}},
       {httpd}, {}, 1, false, 100, "httpd", 0},
      {"a fifth is not: the system's parent stands",
       {{201, 100, 1}, {202, 201, 2}, {203, 202, 3}, {204, 203, 4}, {205, 204, 5},
        {400, 205, 6}},
       {httpd}, {}, 1, false, 1, "systemd", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fakes::FakePlatform fake;
    for (const Running& r : c.running) {
      fake.processes.add({.pid = r.pid, .parent = r.parent, .path = r.path, .start = r.start});
    }
    fake.processes.add({.pid = 400, .parent = c.system_parent, .path = "/bin/sh", .start = 1300});
    ProcessLineage lineage;
    lineage.note_forks(c.forks);
    for (uint32_t pid : c.looked_up) lineage.note_lookup(pid, 100, 1100);
    const char* system_name = c.system_parent == 1     ? "systemd"
                              : c.system_parent == 200 ? "sh"
                                                       : "timeout";
    JudgedParent judged =
        judged_parent(&lineage, inner_shell(c.system_parent, system_name), c.forked);
    EXPECT_EQ(judged.pid, c.parent);
    EXPECT_EQ(judged.name, c.name);
    EXPECT_EQ(judged.program_pid, c.program_pid);
    EXPECT_EQ(judged.program_start, c.program_pid != 0 ? 1100u : 0u);
  }
}

// A web server started a moment ago is looked up in the same pass as the work its shell started:
// it is passed over like the shell, and nothing above it runs but the system's first process.
// The work is judged with the server, not with the shell the system shows as its parent.
TEST(JudgedParent, AServerLookedUpWithItsWorkIsTheParentWhereNothingAboveRuns) {
  struct Case {
    const char* label;
    const char* shell_now;  // what the shell (200) runs now
  };
  const Case cases[] = {
      {"the shell still runs", "/bin/sh"},
      {"the shell ran another program before it was looked up", "/bin/sleep"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fakes::FakePlatform fake;
    fake.processes.add({.pid = 100, .parent = 1, .path = "/usr/sbin/httpd", .start = 1000});
    fake.processes.add({.pid = 200, .parent = 100, .path = c.shell_now, .start = 1100});
    fake.processes.add({.pid = 400, .parent = 200, .path = "/bin/sh", .start = 1300});
    ProcessLineage lineage;
    lineage.note_forks({{100, 1, 1}, {200, 100, 2}, {400, 200, 3}});
    const std::vector<StartLookup> this_pass = {{100, 1, 1000, 0}, {200, 100, 1100, 0}};
    JudgedParent judged = judged_parent(&lineage, inner_shell(200, "sh"), false, this_pass);
    EXPECT_EQ(judged.pid, 100u);
    EXPECT_EQ(judged.name, "httpd");
  }
}

// Without records of the processes made, the parents the system shows are walked: a launcher
// is passed over all the same (under its Windows name too), and a program that is none is the
// parent.
TEST(JudgedParent, WithoutRecordsTheSystemsParentsAreWalked) {
  struct Case {
    const char* launcher_path;
    uint32_t parent;
    const char* name;
  };
  const Case cases[] = {
      {"/usr/bin/nohup", 100, "httpd"},
      {"C:\\msys64\\usr\\bin\\NoHup.EXE", 100, "httpd"},
      {"/usr/bin/flockx", 300, "flockx"},
      {"/usr/bin/nohup.exe.bak", 300, "nohup.exe.bak"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.launcher_path);
    fakes::FakePlatform fake;
    fake.processes.add({.pid = 100, .parent = 1, .path = "/usr/sbin/httpd", .start = 1000});
    fake.processes.add({.pid = 300, .parent = 100, .path = c.launcher_path, .start = 1200});
    JudgedParent judged = judged_parent(nullptr, inner_shell(300, "launcher"), false);
    EXPECT_EQ(judged.pid, c.parent);
    EXPECT_EQ(judged.name, c.name);
  }
}

// Where no process is recorded as made (Windows: the lineage holds the poller's lookups alone),
// a maker the poller looked up in the pass under way has not been judged yet, whether it still
// runs or has ended: the start is judged with the parent that lookup read. A maker looked up in
// an earlier pass stands while it runs; one never looked up leaves the system's parent.
TEST(JudgedParent, AMakerLookedUpInThePassUnderWayIsPassedOver) {
  struct Case {
    const char* label;
    bool cmd_runs;
    bool looked_up_before;      // in an earlier pass, so the lineage has it
    bool looked_up_now;         // in the pass under way
    bool server_looked_up_now;  // the web server too (started a moment ago by the system)
    uint32_t parent;
    const char* name;
  };
  const Case cases[] = {
      {"looked up in this pass, still running", true, false, true, false, 100, "w3wp.exe"},
      {"looked up in this pass, ended since", false, false, true, false, 100, "w3wp.exe"},
      {"looked up in this pass with the web server", true, false, true, true, 100, "w3wp.exe"},
      {"looked up in an earlier pass, still running", true, true, false, false, 200, "cmd.exe"},
      {"looked up in an earlier pass, ended since", false, true, false, false, 100, "w3wp.exe"},
      {"never looked up, ended", false, false, false, false, 200, "cmd.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fakes::FakePlatform fake;
    fake.processes.add(
        {.pid = 100, .parent = 4, .path = "C:\\inetsrv\\w3wp.exe", .start = 1000});
    if (c.cmd_runs) {
      fake.processes.add(
          {.pid = 200, .parent = 100, .path = "C:\\Windows\\cmd.exe", .start = 1100});
    }
    ProcessStart start;
    start.name = "powershell.exe";
    start.path = "C:\\Windows\\powershell.exe";
    start.pid = 400;
    start.start = 1300;
    start.parent = 200;
    start.parent_name = "cmd.exe";
    fake.processes.add({.pid = 400, .parent = 200, .path = start.path, .start = 1300});
    ProcessLineage lineage;
    if (c.looked_up_before) lineage.note_lookup(200, 100, 1100);
    std::vector<StartLookup> this_pass;
    if (c.server_looked_up_now) this_pass.push_back({100, 4, 1000, 0});
    if (c.looked_up_now) this_pass.push_back({200, 100, 1100, 0});
    JudgedParent judged = judged_parent(&lineage, start, false, this_pass);
    EXPECT_EQ(judged.pid, c.parent);
    EXPECT_EQ(judged.name, c.name);
  }
}

// A web server (100) whose request's shell leads, through shells and launchers that still run,
// have ended or ran another program since, to a shell (400) whose start is walked up to its
// origin.
TEST(StartOrigin, IsTheProgramTheWorkCameFromAboveShellsAndLaunchers) {
  struct Running {
    uint32_t pid, parent;
    const char* path;
  };
  struct Lookup {
    uint32_t pid;
    uint64_t at;
    const char* name;
  };
  struct Case {
    const char* label;
    std::vector<platform::ProcessFork> forks;  // pid, maker, time; the start's own last
    std::vector<Running> running;              // besides the web server and the start
    std::vector<Lookup> looked_up;             // in order
    std::vector<platform::ProcessExec> execs;  // programs replaced
    uint32_t system_parent;                    // the start's parent as the system shows it
    uint32_t origin;                           // 0: none
    const char* name;
  };
  const std::vector<platform::ProcessFork> one_shell{{200, 100, 1}, {400, 200, 6}};
  const std::vector<platform::ProcessFork> five_up{{201, 100, 1}, {202, 201, 2}, {203, 202, 3},
                                                   {204, 203, 4}, {205, 204, 5}, {400, 205, 6}};
  const std::vector<Running> five_shells{{201, 100, "/bin/sh"}, {202, 201, "/bin/bash"},
                                         {203, 202, "/bin/sh"}, {204, 203, "/bin/dash"},
                                         {205, 204, "/bin/sh"}};
  const std::vector<Running> five_launchers{
      {201, 100, "/usr/bin/timeout"}, {202, 201, "/usr/bin/timeout"},
      {203, 202, "/usr/bin/timeout"}, {204, 203, "/usr/bin/timeout"},
      {205, 204, "/usr/bin/timeout"}};
  const Case cases[] = {
      {"the request's shell, judged and running, decoded the line", one_shell,
       {{200, 100, "/bin/sh"}}, {{200, 2, "sh"}}, {}, 200, 100, "httpd"},
      {"a loop the request left runs under the first process, its shell ended",
       {{200, 100, 1}, {300, 200, 2}, {400, 300, 6}}, {{300, 1, "/bin/sh"}},
       {{200, 2, "sh"}, {300, 3, "sh"}}, {}, 300, 100, "httpd"},
      {"five launchers are walked through uncounted", five_up, five_launchers,
       {{201, 2, "timeout"}, {205, 5, "timeout"}}, {}, 205, 100, "httpd"},
      {"five ended makers no lookup read, the same", five_up, {}, {}, {}, 1, 100, "httpd"},
      {"after four shells the fifth maker is the origin, shell or not", five_up, five_shells,
       {}, {}, 205, 201, "sh"},
      {"a shell that ran another program since counts by the name it had",
       one_shell, {{200, 100, "/bin/sleep"}}, {{200, 2, "sh"}, {200, 9, "sleep"}}, {{200, 7}},
       200, 100, "httpd"},
      {"a terminal server an earlier request started is walked through to that request",
       {{200, 100, 1}, {300, 200, 2}, {301, 300, 3}, {302, 301, 4}, {400, 302, 6}},
       {{302, 1, "/usr/bin/tmux"}}, {{200, 2, "sh"}, {300, 3, "tmux"}, {302, 5, "tmux"}}, {},
       302, 100, "httpd"},
      {"a terminal server the records do not tell the maker of is the origin",
       {{350, 302, 5}, {400, 350, 6}}, {{302, 1, "/usr/bin/tmux"}, {350, 302, "/bin/sh"}},
       {{350, 5, "sh"}}, {}, 350, 302, "tmux"},
      {"a maker that is no shell gives none", one_shell, {{200, 100, "/usr/bin/python3"}},
       {{200, 2, "python3"}}, {}, 200, 0, ""},
      {"an ended one that is no shell is the origin by its recorded name", 
       {{200, 100, 1}, {300, 200, 2}, {400, 300, 6}}, {{300, 1, "/bin/sh"}},
       {{200, 2, "python3"}, {300, 3, "sh"}}, {}, 300, 200, "python3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fakes::FakePlatform fake;
    fake.processes.add({.pid = 100, .parent = 1, .path = "/usr/sbin/httpd", .start = 1000});
    for (const Running& r : c.running) {
      fake.processes.add({.pid = r.pid, .parent = r.parent, .path = r.path, .start = 1100});
    }
    fake.processes.add({.pid = 400, .parent = c.system_parent, .path = "/bin/sh", .start = 1300});
    ProcessLineage lineage;
    lineage.note_forks(c.forks);
    lineage.note_execs(c.execs);
    for (const Lookup& l : c.looked_up) lineage.note_lookup(l.pid, 100, 1100, l.at, l.name);
    lineage.settle_execs();
    std::optional<StartOrigin> origin =
        start_origin(&lineage, inner_shell(c.system_parent, "sh"), running_now);
    ASSERT_EQ(origin.has_value(), c.origin != 0);
    if (!origin) continue;
    EXPECT_EQ(origin->pid, c.origin);
    EXPECT_EQ(origin->name, c.name);
    EXPECT_TRUE(origin->by_records);
  }
}

// Without records of the processes made the parents the system shows now are walked; a maker
// that no longer runs ends the walk without an origin.
TEST(StartOrigin, WithoutRecordsTheParentsShownNowAreWalked) {
  struct Case {
    const char* label;
    bool shell_runs;
    uint32_t origin;
  };
  const Case cases[] = {
      {"the shell runs under the web server", true, 100},
      {"the shell has ended", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fakes::FakePlatform fake;
    fake.processes.add({.pid = 100, .parent = 1, .path = "/usr/sbin/httpd", .start = 1000});
    if (c.shell_runs)
      fake.processes.add({.pid = 200, .parent = 100, .path = "/usr/bin/bash", .start = 1100});
    std::optional<StartOrigin> origin = start_origin(nullptr, inner_shell(200, "bash"), running_now);
    ASSERT_EQ(origin.has_value(), c.origin != 0);
    if (!origin) continue;
    EXPECT_EQ(origin->pid, c.origin);
    EXPECT_EQ(origin->name, "httpd");
    EXPECT_FALSE(origin->by_records);
  }
}

}  // namespace
}  // namespace brevant
