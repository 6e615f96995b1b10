#include <gtest/gtest.h>

#include <set>

#include "fakes/fake_platform.h"
#include "win/win.h"

namespace brevant {
namespace {

using Pids = std::vector<uint32_t>;
using Start = platform::ProcessFork;

// Any listed process agrees with a record that no lookup has told the start of.
ProcessLineage::Listed listed_in(const std::set<uint32_t>& running) {
  return [running](uint32_t pid) -> std::optional<uint64_t> {
    if (!running.contains(pid)) return std::nullopt;
    return 1;
  };
}

TEST(ProcessLineage, WhatBeganUnderAProcessIsItsOwnWhereverItRunsNow) {
  struct Case {
    const char* label;
    std::vector<Start> starts;  // pid, the process it began under, time
    std::set<uint32_t> running;
    std::size_t limit;
    Pids under_10;
  };
  const Case cases[] = {
      {"a child that still runs", {{10, 1, 5}, {11, 10, 6}}, {10, 11}, 64, {11}},
      {"a daemon: fork, setsid, fork; the first two are gone",
       {{10, 1, 5}, {11, 10, 6}, {12, 11, 7}, {13, 12, 8}},
       {10, 13},
       64,
       {13}},
      {"what the children started, taken where it is left",
       {{10, 1, 5}, {11, 10, 6}, {12, 11, 7}, {13, 11, 8}},
       {10, 11, 12, 13},
       64,
       {11}},
      {"records of several processors, read one processor after another",
       {{13, 12, 8}, {10, 1, 5}, {12, 11, 7}, {11, 10, 6}},
       {10, 13},
       64,
       {13}},
      {"what an earlier process with the same id started is not its own",
       {{20, 10, 2}, {10, 1, 5}, {11, 10, 6}},
       {10, 11, 20},
       64,
       {11}},
      {"the id of a gone child went to a later process: what that one started is not its own",
       {{10, 1, 5}, {11, 10, 6}, {12, 11, 7}, {11, 99, 9}, {30, 11, 10}},
       {10, 12, 11, 30},
       64,
       {12}},
      {"a child that is gone and started nothing", {{10, 1, 5}, {11, 10, 6}}, {10}, 64, {}},
      {"a process whose own start is not recorded: everything recorded under its id",
       {{11, 10, 6}, {12, 10, 7}},
       {10, 11, 12},
       64,
       {11, 12}},
      {"at most the limit",
       {{10, 1, 5}, {11, 10, 6}, {12, 10, 7}, {13, 10, 8}},
       {10, 11, 12, 13},
       2,
       {11, 12}},
  };
  for (const Case& c : cases) {
    ProcessLineage lineage;
    lineage.note_forks(c.starts);
    EXPECT_EQ(lineage.started_under(10, 0, listed_in(c.running), c.limit), c.under_10) << c.label;
  }
}

TEST(ProcessLineage, NotesALookedUpProcessOnce) {
  ProcessLineage lineage;
  auto all = [](uint32_t) -> std::optional<uint64_t> { return 500; };
  lineage.note_lookup(11, 10, 500);
  lineage.note_lookup(11, 1, 500);  // looked up again (it ran another program): the same process
  EXPECT_EQ(lineage.started_under(10, 0, all, 64), Pids{11});
  EXPECT_EQ(lineage.started_under(1, 0, all, 64), Pids{});
  lineage.note_lookup(11, 1, 900);  // a new process took the id
  auto now_900 = [](uint32_t) -> std::optional<uint64_t> { return 900; };
  EXPECT_EQ(lineage.started_under(1, 0, now_900, 64), Pids{11});
  EXPECT_EQ(lineage.started_under(10, 0, now_900, 64), Pids{});
  EXPECT_EQ(lineage.size(), 2u);
}

// A record names a process only while that process is the one that started: the id of a child
// that ended, taken by another process whose own record was lost, brings that process in never.
TEST(ProcessLineage, AListedProcessIsTheRecordedOneOnlyWhenItsStartAgrees) {
  struct Case {
    const char* label;
    std::function<void(ProcessLineage&)> history;
    Pids under_10;
  };
  // 10 makes 11; a process with the id 11 and the start 900 runs now.
  const Case cases[] = {
      {"the record, its start never looked up", [](ProcessLineage&) {}, {11}},
      {"the record, told its start by a lookup",
       [](ProcessLineage& l) { l.note_lookup(11, 10, 900); },
       {11}},
      {"the record names another start", [](ProcessLineage& l) { l.note_lookup(11, 10, 300); },
       {}},
      {"the child was listed and then gone; its id went to a process never recorded",
       [](ProcessLineage& l) {
         l.note_listing(l.listing_mark(), {}, {11});
         l.note_listing(l.listing_mark(), {11}, {});
         l.note_listing(l.listing_mark(), {}, {11});
         l.note_forks({{12, 11, 50}});  // what the process now holding the id makes
       },
       {}},
      {"the child ended unlisted: a listing after its record missed it, a later one shows the id",
       [](ProcessLineage& l) {
         l.note_listing(l.listing_mark(), {}, {});
         l.note_listing(l.listing_mark(), {}, {11});
         l.note_forks({{12, 11, 50}});
       },
       {}},
      {"the listing that first shows it may have been taken before its record was read",
       [](ProcessLineage& l) {
         uint64_t before_record = l.listing_mark() - 1;
         l.note_listing(before_record, {}, {});
         l.note_listing(l.listing_mark(), {}, {11});
       },
       {11}},
      {"the process holding the id now was looked up: its own start and parent",
       [](ProcessLineage& l) {
         l.note_listing(l.listing_mark(), {}, {});
         l.note_listing(l.listing_mark(), {}, {11});
         l.note_lookup(11, 1, 900);
       },
       {}},
  };
  auto now = [](uint32_t pid) -> std::optional<uint64_t> {
    if (pid == 10) return 100;
    if (pid == 11 || pid == 12) return 900;
    return std::nullopt;
  };
  for (const Case& c : cases) {
    ProcessLineage lineage;
    lineage.note_forks({{10, 1, 5}, {11, 10, 6}});
    c.history(lineage);
    EXPECT_EQ(lineage.started_under(10, 100, now, 64), c.under_10) << c.label;
  }
}

// Starts are forgotten only once nothing of them runs: a daemon a program made before tens of
// thousands of other starts is still the program's; the lineage stays within its bound.
// The maker of a start, for judging it: known while the start is the recorded one, also when the
// record was read before the listing that first showed the process; and the maker's maker.
TEST(ProcessLineage, TellsTheMakerOfAStart) {
  ProcessLineage lineage;
  lineage.note_listing(lineage.listing_mark(), {}, {});
  lineage.note_forks({{200, 100, 1}, {400, 200, 2}});
  lineage.note_listing(lineage.listing_mark(), {}, {});    // taken before 400 showed
  lineage.note_listing(lineage.listing_mark(), {}, {400});  // 400 new in it
  std::optional<ProcessLineage::Maker> maker = lineage.maker_of(400, 1300);
  ASSERT_TRUE(maker);
  EXPECT_EQ(maker->pid, 200u);
  EXPECT_TRUE(maker->recorded);
  EXPECT_EQ(maker->process_start, 0u);
  std::optional<ProcessLineage::Maker> above = lineage.maker_of(*maker);
  ASSERT_TRUE(above);
  EXPECT_EQ(above->pid, 100u);
  EXPECT_FALSE(above->recorded);
  EXPECT_FALSE(lineage.maker_of(*above));

  // Once a lookup claimed the record for a start, another start under that id has no maker.
  lineage.note_lookup(400, 200, 1300);
  EXPECT_TRUE(lineage.maker_of(400, 1300));
  EXPECT_FALSE(lineage.maker_of(400, 9999));
}

// Where a start's own making is not kept (Windows records none), the parent the system shows is
// the maker as the lookup the lineage kept read it, while that can still be the maker: it runs,
// or only the last listing found it gone. One gone before then may have left its id to another.
TEST(ProcessLineage, NamesAMakerFromItsLookupOnlyWhileItCanBeTheMaker) {
  struct Case {
    const char* label;
    uint64_t cmd_start;
    int listings_without_cmd;  // after its lookup
    bool named;
    bool ended;
  };
  const Case cases[] = {
      {"still running", 1100, 0, true, false},
      {"found gone by the last listing", 1100, 1, true, true},
      {"found gone by an earlier listing", 1100, 2, false, false},
      {"began after the start", 1400, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ProcessLineage lineage;
    lineage.note_listing(lineage.listing_mark(), {}, {});
    lineage.note_lookup(100, 4, 1000);
    lineage.note_lookup(200, 100, c.cmd_start);
    for (int i = 0; i < c.listings_without_cmd; ++i) {
      lineage.note_listing(lineage.listing_mark(), i == 0 ? std::vector<uint32_t>{200}
                                                          : std::vector<uint32_t>{},
                           {});
    }
    std::optional<ProcessLineage::Maker> maker = lineage.looked_up_maker(200, 1300);
    ASSERT_EQ(maker.has_value(), c.named);
    if (!maker) continue;
    EXPECT_TRUE(maker->recorded);
    EXPECT_EQ(maker->process_start, c.cmd_start);
    EXPECT_EQ(maker->ended, c.ended);
    std::optional<ProcessLineage::Maker> above = lineage.maker_of(*maker);
    ASSERT_TRUE(above);
    EXPECT_EQ(above->pid, 100u);
  }
  ProcessLineage records_only;
  records_only.note_forks({{200, 100, 1}});
  EXPECT_FALSE(records_only.looked_up_maker(200, 1300)) << "a record no lookup read";
}

// A maker's program when it made a start was never judged where another program replaced it
// before any lookup read it (a shell that starts work and executes another program at once).
// The records of programs replaced may come in before the lookups of earlier moments: they are
// settled in the order of their times.
TEST(ProcessLineage, TellsWhetherTheMakersProgramWasReadBeforeItWasReplaced) {
  struct Event {
    char kind;  // 'e': 200 replaced its program, 'l': 200 looked up, 'f': 200 made 400
    uint64_t time;
  };
  struct Case {
    const char* label;
    std::vector<Event> events;  // in the order noted
    bool unjudged;
  };
  const Case cases[] = {
      {"replaced after the start was made, before the lookup",
       {{'e', 20}, {'f', 30}, {'e', 40}, {'l', 50}},
       true},
      {"read, then replaced", {{'e', 20}, {'f', 30}, {'l', 35}, {'e', 40}}, false},
      {"replaced, recorded before an earlier lookup was noted",
       {{'e', 20}, {'f', 30}, {'e', 40}, {'l', 35}},
       false},
      {"replaced before the start was made", {{'e', 20}, {'e', 25}, {'f', 30}, {'l', 50}}, false},
      {"never replaced, read later", {{'e', 20}, {'f', 30}, {'l', 50}}, false},
      {"replaced twice after the start was made, read in between",
       {{'e', 20}, {'f', 30}, {'e', 40}, {'l', 45}, {'e', 60}},
       true},
  };
  for (const Case& c : cases) {
    ProcessLineage lineage;
    lineage.note_forks({{200, 100, 10}});
    for (const Event& event : c.events) {
      if (event.kind == 'e') lineage.note_execs({{200, event.time}});
      if (event.kind == 'f') lineage.note_forks({{400, 200, event.time}});
      if (event.kind == 'l') lineage.note_lookup(200, 100, 1000, event.time);
    }
    lineage.settle_execs();
    std::optional<ProcessLineage::Maker> maker = lineage.maker_of(400, 4000);
    ASSERT_TRUE(maker) << c.label;
    EXPECT_EQ(maker->program_unjudged, c.unjudged) << c.label;
  }
}

TEST(ProcessLineage, KeepsWhatStillRunsPastTheBound) {
  ProcessLineage lineage;
  // 10 makes 11, which makes the daemon 12 and ends; 13 is a child of 10 that ended.
  lineage.note_forks({{10, 1, 1}, {11, 10, 2}, {12, 11, 3}, {13, 10, 4}});
  lineage.note_listing(lineage.listing_mark(), {11, 13}, {});
  const uint32_t others = 70000;  // short-lived starts under 20, each gone at the next listing
  uint64_t time = 10;
  for (uint32_t first = 0; first < others; first += 1000) {
    std::vector<platform::ProcessFork> batch;
    Pids ended;
    for (uint32_t pid = 1000 + first; pid < 2000 + first; ++pid) {
      batch.push_back({pid, 20, time++});
      ended.push_back(pid);
    }
    lineage.note_forks(batch);
    lineage.note_listing(lineage.listing_mark(), ended, {});
    ASSERT_LE(lineage.size(), ProcessLineage::kMaxStarts);
  }
  auto running = [](uint32_t pid) -> std::optional<uint64_t> {
    if (pid == 10 || pid == 12) return 1;
    return std::nullopt;
  };
  EXPECT_EQ(lineage.started_under(10, 0, running, 64), Pids{12});
  EXPECT_LT(lineage.size(), ProcessLineage::kMaxStarts);

  // Where more than the bound still run, the oldest are forgotten all the same.
  std::vector<platform::ProcessFork> live;
  for (uint32_t pid = 100000; pid < 100000 + ProcessLineage::kMaxStarts; ++pid)
    live.push_back({pid, 30, time++});
  lineage.note_forks(live);
  EXPECT_LE(lineage.size(), ProcessLineage::kMaxStarts);
  auto all = [](uint32_t) -> std::optional<uint64_t> { return 1; };
  EXPECT_EQ(lineage.started_under(10, 0, all, 64), Pids{});
  EXPECT_GE(lineage.started_under(30, 0, all, SIZE_MAX).size(),
            ProcessLineage::kMaxStarts - ProcessLineage::kMaxStarts / 32);
}

// The start of each process the fake runs.
ProcessLineage::Listed running_in(fakes::FakeProcesses& processes) {
  return [&processes](uint32_t pid) -> std::optional<uint64_t> {
    auto process = processes.get(pid);
    if (!process) return std::nullopt;
    return process->start;
  };
}

// A start poller that feeds a lineage on the fake machine, where 10 runs.
// (10 runs before the poller's first listing, so it is no start.)
struct Polled {
  static std::shared_ptr<ProcessLineage> set_up(fakes::FakePlatform& fake, bool records) {
    fake.processes.keeps_forks = records;
    fake.processes.add({.pid = 10, .parent = 4, .path = "C:\\sh.exe", .start = 100});
    return std::make_shared<ProcessLineage>();
  }
  explicit Polled(bool records) : lineage(set_up(fake, records)) {}
  fakes::FakePlatform fake;
  std::shared_ptr<ProcessLineage> lineage;
  ProcessStartPoller poller{lineage};
  std::pair<Sender<ProcessStart>, Receiver<ProcessStart>> jobs = make_channel<ProcessStart>();
};

// The start poller notes where each start began: from the system's records of processes made
// where it keeps them (a process that lived a moment included), else from its own lookups.
TEST(ProcessLineage, ThePollerNotesTheRecordsOrElseItsLookups) {
  for (bool records : {true, false}) {
    Polled polled(records);
    auto& [fake, lineage, poller, jobs] = polled;

    // 10 makes 11, which makes 12 and is gone before any pass; 12 runs under 1 now.
    fake.processes.record_fork(11, 10);
    fake.processes.record_fork(12, 11);
    fake.processes.add(
        {.pid = 12, .parent = 1, .path = "C:\\w.exe", .start = 300, .command_line = "w"});
    ASSERT_TRUE(poller.pass(jobs.first));
    ASSERT_TRUE(jobs.second.try_recv());

    ProcessLineage::Listed running = running_in(fake.processes);
    Pids expected = records ? Pids{12} : Pids{};
    EXPECT_EQ(lineage->started_under(10, 100, running, 64), expected) << records;
    // Without records the parent the lookup found is all there is.
    expected = records ? Pids{} : Pids{12};
    EXPECT_EQ(lineage->started_under(1, 0, running, 64), expected) << records;
  }
}

// The poller tells the lineage what its listings show has ended: a child the poller saw end,
// whose id a process went to whose record of its making was lost, is not the tree's.
TEST(ProcessLineage, ThePollerTellsWhatEnded) {
  Polled polled(true);
  auto& [fake, lineage, poller, jobs] = polled;
  ProcessLineage::Listed running = running_in(fake.processes);

  fake.processes.record_fork(11, 10);
  fake.processes.add({.pid = 11, .parent = 10, .path = "C:\\c.exe", .start = 200,
                      .command_line = "c"});
  ASSERT_TRUE(poller.pass(jobs.first));
  EXPECT_EQ(lineage->started_under(10, 100, running, 64), Pids{11});
  fake.processes.remove(11);
  ASSERT_TRUE(poller.pass(jobs.first));
  // Another program takes the id; nothing recorded its making.
  fake.processes.add({.pid = 11, .parent = 7, .path = "C:\\u.exe", .start = 900,
                      .command_line = "u"});
  EXPECT_EQ(lineage->started_under(10, 100, running, 64), Pids{});
  ASSERT_TRUE(poller.pass(jobs.first));
  EXPECT_EQ(lineage->started_under(10, 100, running, 64), Pids{});
  EXPECT_EQ(lineage->started_under(7, 0, running, 64), Pids{11});
}

}  // namespace
}  // namespace brevant
