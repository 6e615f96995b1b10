/*
 * Tests how the watch state remembers programs and how their ancestry is read. note_tracked keeps
 * one record for each pid and start, fed either from rows of the process table or from process
 * starts, and merges later news into it. recon_processes then picks from those records the
 * programs whose command line still has to be fetched. process_chain works apart from the records:
 * it climbs from a program through a given listing by parent pid and returns the ancestors as
 * JSON.
 */
#include <gtest/gtest.h>

#include "fakes/fake_platform.h"
#include "support/temp_folder.h"
#include "watch/state/watch_state.h"

namespace brevant {
namespace {

using testing::TempFolder;

constexpr double kNow = 1700000000;

ProcessEntry entry(uint32_t pid, uint64_t start, uint32_t parent = 1, std::string name = "cmd.exe",
                   std::string path = "") {
  return ProcessEntry{std::move(name), std::move(path), start, pid, parent};
}

TEST(NoteTracked, OneRecordPerProcessFilledOnceAndRefreshed) {
  fakes::FakePlatform fake;
  WatchState state = new_watch_context(nullptr, true, "", 0, "");
  // This first sighting knows neither the parent's name nor the command line. The second call
  // supplies both, and the third must not overwrite them, since only gaps are filled.
  note_tracked(state, entry(10, 500, 2), "", std::nullopt, kNow);
  note_tracked(state, entry(10, 500, 2), "explorer.exe", "cmd /c whoami", kNow + 1);
  note_tracked(state, entry(10, 500, 2), "other.exe", "cmd /c dir", kNow + 2);
  note_tracked(state, entry(10, 501, 2), "explorer.exe", "", kNow + 3);  // the pid was reused

  ASSERT_EQ(state.tracked.size(), 2u);
  const TrackedProgram& first = state.tracked[0];
  EXPECT_EQ(first.parent_name, "explorer.exe");
  EXPECT_EQ(first.cmdline, "cmd /c whoami");
  EXPECT_EQ(first.first_seen, kNow);
  // The refused texts of the third call still count as a sighting, so last_seen moves while
  // first_seen stays.
  EXPECT_EQ(first.last_seen, kNow + 2);
  EXPECT_EQ(first.parent, 2u);
  EXPECT_FALSE(first.file_age.has_value());  // no image path
  EXPECT_EQ(state.tracked[1].start, 501u);
  EXPECT_EQ(state.tracked[1].cmdline, "");  // an empty text is a command line

  ProcessStart start{"sh", "/bin/sh", 900, 11, 10, "sh -c id", "bash"};
  note_tracked(state, start, start.parent_name, start.command_line, kNow);
  ASSERT_EQ(state.tracked.size(), 3u);
  EXPECT_EQ(state.tracked[2].path, "/bin/sh");
  EXPECT_EQ(state.tracked[2].cmdline, "sh -c id");
}

// A process keeps its id and start when it replaces its program: a start that tells of another
// program (another mark, both known) makes the record that program's, first seen then; a row of
// the process table, which may be older than the record, never does.
TEST(NoteTracked, AStartOfAnotherProgramRenewsTheRecord) {
  fakes::FakePlatform fake;
  struct Row {
    const char* label;
    platform::ExecMark mark;
    bool from_start;
    bool renewed;
  };
  // The record starts with mark 1. Mark 2 is a different program, 1 the same one, and 0 means
  // unknown, which is no proof of a change.
  for (const Row& row : {Row{"a start of another program", 2, true, true},
                         Row{"a start of the same program", 1, true, false},
                         Row{"a start of an unknown program", 0, true, false},
                         Row{"a row of another program", 2, false, false}}) {
    SCOPED_TRACE(row.label);
    WatchState state = new_watch_context(nullptr, true, "", 0, "");
    ProcessStart first{"sh", "/bin/sh", 900, 11, 10, "sh", "httpd", 1};
    note_tracked(state, first, first.parent_name, first.command_line, kNow);
    // Same pid 11 and start 900 as the first, so this always lands on the existing record; only
    // the mark and the source decide whether it is renewed.
    ProcessStart next{"dash", "/bin/dash", 900, 11, 10, "sh -c id", "", row.mark};
    if (row.from_start) {
      note_tracked(state, next, next.parent_name, next.command_line, kNow + 5);
    } else {
      note_tracked(state, ProcessEntry{"dash", "/bin/dash", 900, 11, 10, row.mark}, "",
                   std::nullopt, kNow + 5);
    }
    ASSERT_EQ(state.tracked.size(), 1u);
    const TrackedProgram& record = state.tracked[0];
    EXPECT_EQ(record.path, row.renewed ? "/bin/dash" : "/bin/sh");
    EXPECT_EQ(record.cmdline, row.renewed ? "sh -c id" : "sh");
    EXPECT_EQ(record.exec_mark, row.renewed ? 2u : 1u);
    EXPECT_EQ(record.first_seen, row.renewed ? kNow + 5 : kNow);
    EXPECT_EQ(record.last_seen, kNow + 5);
    // The later news has an empty parent name, which does not erase the known one even when the
    // record is renewed.
    EXPECT_EQ(record.parent_name, "httpd");
  }
}

TEST(NoteTracked, TheFileAgeIsWholeSecondsAndNeverNegative) {
  fakes::FakePlatform fake;
  TempFolder dir;
  const std::string image = dir.write("tool", "x");
  Result<platform::FileInfo> info = platform::files().stat(image, true);
  ASSERT_TRUE(info);
  if (!info->created) GTEST_SKIP() << "this file system keeps no creation time";
  // The creation time counts ten million ticks to the second; this brings it to the scale of the
  // `now` that note_tracked takes.
  const double created = (static_cast<double>(*info->created) - 116444736000000000.0) / 1e7;

  struct Case {
    double now;
    std::optional<double> age;
  };
  uint32_t pid = 20;
  // An age of 30.9 seconds is cut to 30, not rounded to 31, and a file created 100 seconds after
  // `now` gets 0 instead of a negative age.
  for (auto [now, age] : {Case{created + 30.9, 30.0}, Case{created - 100, 0.0}}) {
    WatchState state = new_watch_context(nullptr, true, "", 0, "");
    note_tracked(state, entry(pid++, 1, 1, "tool", image), "", std::nullopt, now);
    EXPECT_EQ(state.tracked[0].file_age, age) << now;
  }
  WatchState state = new_watch_context(nullptr, true, "", 0, "");
  // A path that leads to no file leaves the age unset, which differs from an age of 0.
  note_tracked(state, entry(pid, 1, 1, "tool", dir.file("missing")), "", std::nullopt, kNow);
  EXPECT_FALSE(state.tracked[0].file_age.has_value());
}

TEST(ReconProcesses, YieldsToolsAndInterpretersWhoseCommandLineIsStillUnknown) {
  WatchState state = new_watch_context(nullptr, true, "", 0, "");
  // Letter case is ignored and ".exe" may be absent. A variant such as pythonw.exe is accepted,
  // but xpython.exe is not, so a known name inside a longer one is not enough.
  const std::vector<std::pair<std::string, bool>> programs{
      {"PowerShell.exe", true}, {"Perl.exe", true},   {"notepad.exe", false}, {"php", true},
      {"node.exe", true},       {"NLTEST.EXE", true}, {"pythonw.exe", true},  {"ruby", true},
      {"xpython.exe", false},
  };
  std::vector<uint32_t> expected;
  uint32_t pid = 30;
  for (const auto& [name, yielded] : programs) {
    // A missing command line, not an empty one, marks the program as still to be read.
    note_tracked(state, entry(pid, 1, 1, name), "", std::nullopt, kNow);
    if (yielded) expected.push_back(pid);
    ++pid;
  }
  note_tracked(state, entry(pid, 1, 1, "net.exe"), "", "net user", kNow);  // already read

  // The pids come in the order the programs were tracked: 30, 31, then 33 to 37. The second
  // argument caps the result, so a limit of 2 yields the first two matches.
  EXPECT_EQ(recon_processes(state.tracked, 64), expected);
  EXPECT_EQ(recon_processes(state.tracked, 2), (std::vector<uint32_t>{30, 31}));
}

TEST(ProcessChain, GoesUpByParentAndStopsWhereTheLinkEnds) {
  // 100 <- 101 <- ... <- 110: the program is 110, ten ancestors above it.
  std::vector<ProcessEntry> rows;
  for (uint32_t pid = 100; pid <= 110; ++pid)
    rows.push_back(entry(pid, pid, pid - 1, "p" + std::to_string(pid), "/bin/p"));
  Json chain = process_chain(110, 110, 109, rows);
  // The chain leaves out the program itself, begins with its parent and stops after six links, so
  // p109 to p104 are returned and p103 to p100 are cut.
  ASSERT_EQ(chain.size(), 6u);
  EXPECT_EQ(chain[0], (Json{{"name", "p109"}, {"path", "/bin/p"}}));
  EXPECT_EQ(chain[5]["name"], "p104");

  struct Case {
    const char* what;
    std::vector<ProcessEntry> rows;
    std::vector<std::string> names;
  };
  // In each case the program is pid 9 with start 10 and parent 8. A parent that started after its
  // child cannot have started it, so that pid must have been reused: 7 with start 20 is refused
  // above 8 with start 8. When the child's start is 0, meaning unknown, the comparison cannot be
  // made and the link is followed.
  const std::vector<Case> cases{
      {"parent exited", {entry(5, 5, 1)}, {}},
      {"a link back to the program", {entry(8, 8, 9, "a"), entry(9, 10, 8, "self")}, {"a"}},
      {"a loop above", {entry(8, 8, 7, "a"), entry(7, 7, 8, "b")}, {"a", "b"}},
      {"pid 0", {entry(8, 8, 0, "a"), entry(0, 0, 0, "idle")}, {"a"}},
      {"a parent younger than its child", {entry(8, 8, 7, "a"), entry(7, 20, 1, "b")}, {"a"}},
      {"unknown starts", {entry(8, 0, 7, "a"), entry(7, 20, 1, "b")}, {"a", "b"}},
  };
  for (const Case& c : cases) {
    Json got = process_chain(9, 10, 8, c.rows);
    std::vector<std::string> names;
    for (const Json& link : got) names.push_back(link["name"]);
    EXPECT_EQ(names, c.names) << c.what;
  }

  const std::string long_path = "/x<y>\t" + std::string(400, 'a');
  Json clipped = process_chain(9, 10, 8, {entry(8, 8, 0, std::string(100, 'n'), long_path)});
  EXPECT_EQ(clipped[0]["name"], std::string(80, 'n'));
  // Each angle bracket and the tab becomes a space, so the text keeps its length: those 6
  // characters plus 294 of the 400 letters make the limit of 300. Names are cut at 80.
  EXPECT_EQ(clipped[0]["path"], "/x y  " + std::string(294, 'a'));
}

}  // namespace
}  // namespace brevant
