#include <gtest/gtest.h>

#include <algorithm>

#include "fakes/fake_platform.h"
#include "win/win.h"

namespace brevant {
namespace {

using fakes::FakeProcess;

// A fake machine with the idle and system processes and a few programs, listed out of order;
// the process cache is emptied first, since it lives for the whole test program.
class ProcessTable : public ::testing::Test {
 protected:
  ProcessTable() {
    list_processes();  // an empty table empties the cache
    fake.processes.add(
        {.pid = 300, .parent = 200, .name = "c.exe", .path = "C:\\c.exe", .start = 3000});
    fake.processes.add({.pid = 0, .parent = 0, .name = "[System Process]"});
    fake.processes.add({.pid = 4, .parent = 0, .name = "System"});
    // Its parent 99 ended long ago.
    fake.processes.add({.pid = 200,
                        .parent = 99,
                        .name = "b.exe",
                        .path = "C:\\Program Files\\b.exe",
                        .start = 2000});
  }
  std::vector<uint32_t> image_queries() { return fake.processes.queries("image"); }

  fakes::FakePlatform fake;
};

TEST_F(ProcessTable, ListsByPidAndOpensOnlyWhatIsNewOrChanged) {
  std::vector<ProcessEntry> expected = {
      {"[System Process]", "", 0, 0, 0},
      {"System", "", 0, 4, 0},
      {"b.exe", "C:\\Program Files\\b.exe", 2000, 200, 99},
      {"c.exe", "C:\\c.exe", 3000, 300, 200},
  };
  EXPECT_EQ(list_processes(), expected);
  // 0 and 4 are never opened.
  EXPECT_EQ(image_queries(), (std::vector<uint32_t>{300, 200}));

  fake.processes.clear_queries();
  EXPECT_EQ(list_processes(), expected);
  EXPECT_TRUE(image_queries().empty());
}

TEST_F(ProcessTable, ReusedPidIsAskedAboutAfreshOnlyWhenNameOrParentChanged) {
  list_processes();
  fake.processes.clear_queries();
  // 200: same name and parent, new image: the cache keeps the old path and start.
  fake.processes.add(
      {.pid = 200, .parent = 99, .name = "b.exe", .path = "C:\\new.exe", .start = 9});
  // 300: another name. 400: new.
  fake.processes.add(
      {.pid = 300, .parent = 200, .name = "d.exe", .path = "C:\\d.exe", .start = 3001});
  fake.processes.add(
      {.pid = 400, .parent = 4, .name = "e.exe", .path = "C:\\e.exe", .start = 4000});
  auto table = list_processes();
  ASSERT_EQ(table.size(), 5u);
  EXPECT_EQ(table[2].path, "C:\\Program Files\\b.exe");
  EXPECT_EQ(table[2].start, 2000u);
  EXPECT_EQ(table[3], (ProcessEntry{"d.exe", "C:\\d.exe", 3001, 300, 200}));
  EXPECT_EQ(image_queries(), (std::vector<uint32_t>{300, 400}));

  // Another parent is a new process too.
  fake.processes.clear_queries();
  fake.processes.update(400, [](FakeProcess& p) { p.parent = 300; });
  list_processes();
  EXPECT_EQ(image_queries(), std::vector<uint32_t>{400});

  // A process missing from one table is forgotten: when its pid comes back it is asked about.
  fake.processes.clear_queries();
  auto kept = *fake.processes.get(400);
  fake.processes.remove(400);
  list_processes();
  fake.processes.add(kept);
  list_processes();
  EXPECT_EQ(image_queries(), std::vector<uint32_t>{400});
}

// A process that replaced its program keeps its id and start, and may keep its name and parent
// (a shell running another shell): its mark tells, and then its image is read again. A mark
// is compared only when both are known.
TEST_F(ProcessTable, AProcessThatRunsAnotherProgramIsAskedAboutAfresh) {
  struct Row {
    const char* label;
    platform::ExecMark before, after;
    bool asked;
  };
  for (const Row& row : {Row{"another mark", 1, 2, true}, Row{"the same mark", 1, 1, false},
                         Row{"no mark", 0, 0, false}, Row{"a mark known only now", 0, 2, false}}) {
    SCOPED_TRACE(row.label);
    fake.processes.update(200, [&](FakeProcess& p) {
      p.path = "C:\\Program Files\\b.exe";
      p.exec_mark = row.before;
    });
    list_processes();
    list_processes();
    fake.processes.clear_queries();
    fake.processes.update(200, [&](FakeProcess& p) {
      p.path = "C:\\Program Files\\b2\\b.exe";
      p.exec_mark = row.after;
    });
    auto table = list_processes();
    ASSERT_EQ(table.size(), 4u);
    EXPECT_EQ(table[2].path,
              row.asked ? "C:\\Program Files\\b2\\b.exe" : "C:\\Program Files\\b.exe");
    EXPECT_EQ(table[2].exec_mark, row.after);
    EXPECT_EQ(image_queries(), row.asked ? std::vector<uint32_t>{200} : std::vector<uint32_t>{});
  }
}

TEST_F(ProcessTable, FailedQueriesAreCachedAndAFailedListTouchesNothing) {
  // 300 ended between the list and its query; 600 cannot be opened.
  fake.processes.add({.pid = 600,
                      .parent = 4,
                      .name = "locked.exe",
                      .path = "C:\\l.exe",
                      .start = 6,
                      .openable = false});
  fake.processes.update(300, [](FakeProcess& p) { p.openable = false; });
  auto table = list_processes();
  ASSERT_EQ(table.size(), 5u);
  EXPECT_EQ(table[3], (ProcessEntry{"c.exe", "", 0, 300, 200}));
  EXPECT_EQ(table[4], (ProcessEntry{"locked.exe", "", 0, 600, 4}));
  fake.processes.update(600, [](FakeProcess& p) { p.openable = true; });
  fake.processes.clear_queries();
  fake.processes.fail_list = true;
  EXPECT_TRUE(list_processes().empty());
  fake.processes.fail_list = false;
  EXPECT_EQ(list_processes(), table);
  EXPECT_TRUE(image_queries().empty());
}

TEST_F(ProcessTable, ProcessCaughtBeforeRunningItsOwnProgramIsAskedAboutAgain) {
  fake.processes.add({.pid = 700,
                      .parent = 200,
                      .name = "b.exe",
                      .path = "C:\\child.exe",
                      .start = 7,
                      .exec_pending_reads = 1,
                      .pending_path = "C:\\Program Files\\b.exe"});
  EXPECT_EQ(list_processes().back().path, "C:\\Program Files\\b.exe");
  EXPECT_EQ(list_processes().back().path, "C:\\child.exe");
}

TEST_F(ProcessTable, MachineTextsAreRepaired) {
  fake.processes.add({.pid = 800, .parent = 4, .name = "x\xFF.exe", .path = "C:\\x\xFF.exe"});
  auto table = list_processes();
  EXPECT_EQ(table.back().name, "x\xEF\xBF\xBD.exe");
  EXPECT_EQ(table.back().path, "C:\\x\xEF\xBF\xBD.exe");
}

TEST_F(ProcessTable, SnapshotPidsAreOrderedWithoutRepeats) {
  EXPECT_EQ(snapshot_pids(), (std::vector<uint32_t>{0, 4, 200, 300}));
  fake.processes.fail_list = true;
  EXPECT_TRUE(snapshot_pids().empty());
}

TEST_F(ProcessTable, LookupGathersEverythingAboutANewProcess) {
  // The parent of the basic information (200) is not the row's (99).
  fake.processes.add({.pid = 900,
                      .parent = 99,
                      .name = "cmd.exe",
                      .path = "C:\\Windows\\System32\\cmd.exe",
                      .start = 90,
                      .command_line = "cmd.exe /c dir",
                      .basic_parent = 200});
  EXPECT_EQ(lookup_new_process(900), (ProcessStart{"cmd.exe", "C:\\Windows\\System32\\cmd.exe", 90,
                                                   900, 200, "cmd.exe /c dir", "b.exe"}));

  struct Case {
    const char* what;
    FakeProcess process;
    std::string name, parent_name;
  };
  const Case cases[] = {
      {"no separator", {.parent = 300, .path = "plain.exe"}, "plain.exe", "c.exe"},
      {"slash last", {.parent = 300, .path = "C:\\dir/sub\\x.exe"}, "x.exe", "c.exe"},
      {"system parent", {.parent = 4, .path = "C:\\a.exe"}, "a.exe", ""},
      {"parent ended", {.parent = 12345, .path = "C:\\a.exe"}, "a.exe", ""},
      {"Unix path", {.parent = 200, .path = "/opt/x"}, "x", "b.exe"},
      // The Linux kernel's marks on the image path are no part of the name.
      {"run from memory", {.parent = 200, .path = "/memfd:dash (deleted)"}, "dash", "b.exe"},
      {"file removed", {.parent = 200, .path = "/tmp/t/dash (deleted)"}, "dash", "b.exe"},
      {"parent's file removed", {.parent = 903, .path = "/bin/sh"}, "sh", "nginx"},
  };
  fake.processes.add({.pid = 903, .parent = 4, .path = "/tmp/w/nginx (deleted)"});
  for (Case c : cases) {
    c.process.pid = 901;
    fake.processes.add(c.process);
    auto start = lookup_new_process(901);
    ASSERT_TRUE(start) << c.what;
    EXPECT_EQ(start->name, c.name) << c.what;
    EXPECT_EQ(start->parent_name, c.parent_name) << c.what;
  }

  fake.processes.clear_queries();
  fake.processes.add({.pid = 902, .parent = 4, .path = "C:\\a.exe"});
  lookup_new_process(902);
  // A parent below 5 is never opened (the process itself is read more than once).
  auto queried = image_queries();
  EXPECT_FALSE(queried.empty());
  EXPECT_TRUE(std::all_of(queried.begin(), queried.end(), [](uint32_t pid) { return pid == 902; }));
}

TEST_F(ProcessTable, LookupOfAnUnreadableProcessGivesNothing) {
  fake.processes.add({.pid = 900, .parent = 4, .path = "C:\\a.exe", .openable = false});
  EXPECT_EQ(lookup_new_process(900), std::nullopt);
  fake.processes.add({.pid = 901, .parent = 4, .path = ""});
  EXPECT_EQ(lookup_new_process(901), std::nullopt);
  EXPECT_EQ(lookup_new_process(12345), std::nullopt);
}

TEST_F(ProcessTable, LookupWaitsBrieflyForALateCommandLine) {
  // Shows up on the fourth read, within the wait.
  fake.processes.add({.pid = 900,
                      .parent = 4,
                      .path = "C:\\a.exe",
                      .command_line = "a -x",
                      .blank_command_reads = 3});
  EXPECT_EQ(lookup_new_process(900)->command_line, "a -x");
  EXPECT_EQ(fake.processes.queries("command_line").size(), 4u);

  // Never there: given up after 2 ms, with an empty command line.
  fake.processes.clear_queries();
  fake.processes.add({.pid = 901,
                      .parent = 4,
                      .path = "C:\\a.exe",
                      .command_line = "late",
                      .blank_command_reads = 1000});
  auto begin = fake.clock.monotonic_now();
  auto start = lookup_new_process(901);
  ASSERT_TRUE(start);
  EXPECT_EQ(start->command_line, "");
  auto waited = fake.clock.monotonic_now() - begin;
  EXPECT_GT(waited, std::chrono::milliseconds(2));
  EXPECT_LE(waited, std::chrono::milliseconds(2) + fakes::FakeClock::kYieldStep);

  // Unreadable counts as empty.
  fake.processes.add({.pid = 902, .parent = 4, .path = "C:\\a.exe", .command_line = std::nullopt});
  EXPECT_EQ(lookup_new_process(902)->command_line, "");
}

TEST_F(ProcessTable, LookupTakesTheImageOfTheProgramTheProcessRunsAtLast) {
  FakeProcess forked{.pid = 900,
                     .parent = 200,
                     .path = "/usr/bin/curl",
                     .start = 5,
                     .command_line = "curl -s x",
                     .exec_pending_reads = 3,
                     .pending_path = "/usr/bin/bash"};
  fake.processes.add(forked);
  auto start = lookup_new_process(900);
  ASSERT_TRUE(start);
  EXPECT_EQ(start->path, "/usr/bin/curl");
  EXPECT_EQ(start->name, "curl");
  EXPECT_EQ(start->command_line, "curl -s x");

  // Still the parent's program after the wait: no command line yet, so the poller asks again.
  forked.exec_pending_reads = 1000;
  fake.processes.add(forked);
  start = lookup_new_process(900);
  ASSERT_TRUE(start);
  EXPECT_EQ(start->path, "/usr/bin/bash");
  EXPECT_EQ(start->command_line, "");
}

TEST_F(ProcessTable, CommandLineIsCutToFourThousandNinetySixCharacters) {
  std::string long_line;
  for (int i = 0; i < 5000; ++i) long_line += "\xC3\xA9";  // two bytes each
  struct Case {
    std::optional<std::string> command_line;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"", ""},
      {std::nullopt, std::nullopt},
      {long_line, long_line.substr(0, 8192)},
      {"a\xFF", "a\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    fake.processes.add(
        {.pid = 900, .parent = 4, .path = "C:\\a.exe", .command_line = c.command_line});
    EXPECT_EQ(process_command_line(900), c.expected);
  }
  EXPECT_EQ(process_command_line(12345), std::nullopt);
}

}  // namespace
}  // namespace brevant
