/*
 * Runs steps of the watch loop against a fake platform and a temporary folder, and checks what
 * reaches standard output, the files and the locked WatchState. Cases go in through hand_on_cases
 * or standalone_turn and come out as printed lines, lines of cases.jsonl and entries in the
 * reported table. Owner files go the other way: apply_owner_files and apply_left_decisions read
 * them from the folder and change the state. Each test has its own fixture, but within a test the
 * order of calls counts, because the loop remembers what it has handed on.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "fakes/fake_platform.h"
#include "support/case_ids.h"
#include "support/temp_folder.h"
#include "watch/watch.h"

namespace brevant {
namespace {

using testing::id;
using testing::TempFolder;

constexpr double kNow = 1700000000.0;

// With the default empty actions the case is printed as "flagged" in one line. Tests vary the
// number, level and actions, the parts that decide whether a case is new.
Json finding(int n, std::string level = "SUSPECT", Json actions = Json::array()) {
  return Json{{"key", id(n)},
              {"level", level},
              {"name", "dash"},
              {"score", 6},
              {"actions", actions},
              {"signals", Json::array({{{"category", "behaviour"},
                                        {"evidence", "it downloads"},
                                        {"id", "risky_command_line"},
                                        {"points", 2}}})}};
}

class StandaloneLoopTest : public ::testing::Test {
 protected:
  StandaloneLoopTest() {
    fake.clock.set_unix(kNow);
    WatchState state = new_watch_context(nullptr, true, std::string(64, '0'), 0, "");
    // Set before the state is moved into its lock below; from then on the state is reached through
    // state().lock().
    state.state_folder = dir.path();
    // The session takes the second half of the channel. The first half goes out of scope when the
    // constructor ends, so no test here can send a wake message.
    auto channel = make_channel<WakeMessage>();
    loop.emplace(
        StandaloneLoop{dir.path(),
                       WatchSession{std::move(channel.second),
                                    std::nullopt,
                                    std::make_shared<PoisonLock<WatchState>>(std::move(state)),
                                    std::make_shared<PoisonLock<MachineSnapshot>>(),
                                    std::make_shared<PoisonLock<StartQueue>>(),
                                    {},
                                    false},
                       {}});
  }
  PoisonLock<WatchState>& state() { return *loop->session.state; }
  // Counts line ends, so a last line without one would not be counted.
  std::size_t lines(std::string_view name) const {
    std::string text = dir.read(name);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  // Members are destroyed in reverse order: the loop goes first, then the folder, and the fake
  // platform last, so it outlives both of its users.
  fakes::FakePlatform fake;
  TempFolder dir;
  std::optional<StandaloneLoop> loop;
};

TEST_F(StandaloneLoopTest, ACaseHandedOnTwiceIsStoredAndPrintedOnceButRememberedEachTime) {
  ::testing::internal::CaptureStdout();
  hand_on_cases(*loop, {finding(1)});
  // Moving the clock between the two calls makes the second one visible: printing and storing
  // happen once, but the time in the reported table becomes kNow + 10.
  fake.clock.set_unix(kNow + 10);
  hand_on_cases(*loop, {finding(1)});
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "brevant: flagged dash (SUSPECT) case " + id(1) + ": risky_command_line\n");
  EXPECT_EQ(lines("cases.jsonl"), 1u);
  EXPECT_EQ(state().lock()->reported.at(id(1)).time, kNow + 10);

  // The same key with a higher level, or other actions, is a new case.
  ::testing::internal::CaptureStdout();
  // Both cases have the key used above. The first differs by its level and the second by its
  // actions as well, so each adds a line to cases.jsonl: 1 + 2 = 3.
  hand_on_cases(*loop,
                {finding(1, "HOSTILE"),
                 finding(1, "HOSTILE", Json::array({{{"action", "paused"}, {"reason", "why"}}}))});
  out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(lines("cases.jsonl"), 3u);
  EXPECT_NE(out.find("brevant: PAUSED dash (HOSTILE) case " + id(1)), std::string::npos);
  EXPECT_NE(out.find("brevant:   because: it downloads\nbrevant:   why\n"), std::string::npos);
}

TEST_F(StandaloneLoopTest, EveryCaseThatTellsOfSomethingDoneIsPrintedAndStored) {
  struct Row {
    const char* label;
    Json finding;
    std::string line;  // the first line printed for it
  };
  // A "stopped" action is handed on again even when key, level and actions are the same as before,
  // unlike the plain case in the test above.
  Json stopped = finding(3, "SUSPECT", Json::array({{{"action", "stopped"}, {"reason", "why"}}}));
  Json cleaned = finding(4);
  // This case has no actions, so its headline still says "flagged"; the clean-up alone makes it
  // count each time.
  cleaned["cleanup"] = Json::array({{{"action", "deleted"}, {"kind", "file"}, {"where", "/x"}}});
  const Row rows[] = {
      {"stopped", stopped, "brevant: STOPPED dash (SUSPECT) case " + id(3)},
      {"cleaned up", cleaned, "brevant: flagged dash (SUSPECT) case " + id(4)},
  };
  // Both rows write to the same folder, so the count runs on: 3 lines after the first row, 6 after
  // the second.
  std::size_t stored = 0;
  for (const Row& row : rows) {
    // The same program attacked three times: each time is printed and stored.
    ::testing::internal::CaptureStdout();
    for (int i = 0; i < 3; ++i) hand_on_cases(*loop, {row.finding});
    std::string out = ::testing::internal::GetCapturedStdout();
    std::size_t printed = 0;
    // Searching on from one character past the last hit counts each headline in the captured text.
    for (std::size_t at = out.find(row.line); at != std::string::npos;
         at = out.find(row.line, at + 1))
      ++printed;
    EXPECT_EQ(printed, 3u) << row.label << "\n" << out;
    stored += 3;
    EXPECT_EQ(lines("cases.jsonl"), stored) << row.label;
  }
}

TEST_F(StandaloneLoopTest, TheCaseStoreMovesAsideOnlyAbove5MiB) {
  // 5242880 is 5 * 1024 * 1024. At exactly that size the file stays and the case is added to it,
  // giving 2 lines; one byte more and the file is moved to cases.old.jsonl, leaving the new case
  // alone in a fresh file.
  for (std::size_t size : {std::size_t{5242880}, std::size_t{5242881}}) {
    std::filesystem::remove(dir.file("cases.old.jsonl"));
    // The line end takes the place of one 'x', so the file has exactly `size` bytes and counts as
    // one line.
    dir.write("cases.jsonl", std::string(size - 1, 'x') + "\n");
    ::testing::internal::CaptureStdout();
    // The size doubles as the case number, so the second round brings a case not handed on before.
    // A repeat would not be stored, and the line count would be wrong.
    hand_on_cases(*loop, {finding(static_cast<int>(size))});
    ::testing::internal::GetCapturedStdout();
    bool rotated = size > 5242880;
    EXPECT_EQ(dir.exists("cases.old.jsonl"), rotated) << size;
    EXPECT_EQ(lines("cases.jsonl"), rotated ? 1u : 2u) << size;
  }
}

TEST_F(StandaloneLoopTest, TheHandedOnCasesKeepTheNewest10000) {
  Json first = finding(1);
  first.erase("actions");
  Json second = finding(2);
  second.erase("actions");
  ::testing::internal::CaptureStdout();
  hand_on_cases(*loop, {first});
  // Counting starts at 1 because the first case already fills one place. The others are put
  // straight into the set, which fills it to the limit without writing thousands of cases to the
  // file.
  for (std::size_t n = 1; n < kMaxHandedOnCases; ++n) {
    loop->handled.insert({"other " + std::to_string(n), "SUSPECT", ""});
  }
  // At the limit, the new case pushes out the one handed on longest ago, which then counts as new.
  hand_on_cases(*loop, {second, first});
  ::testing::internal::GetCapturedStdout();
  // The lines are first, second and first again. Two lines would mean the first case was still
  // remembered when it came back.
  EXPECT_EQ(lines("cases.jsonl"), 3u);
  // Each new case pushes out one old entry, so the size stays at the limit.
  EXPECT_EQ(loop->handled.size(), kMaxHandedOnCases);
}

TEST_F(StandaloneLoopTest, ResultsArePrintedBeforeTheCasesOfTheTurn) {
  // The result is put into the state by hand, as if an earlier command had left it to be printed.
  state().lock()->action_results.push_back(
      Json{{"action", "released"}, {"key", id(7)}, {"programs", 1}, {"gone", 0}});
  ::testing::internal::CaptureStdout();
  // The function passed in supplies the cases of this turn, so no real look at the machine is
  // needed.
  standalone_turn(*loop, [](WatchSession&) { return std::vector<Json>{finding(2)}; });
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "brevant: released 1 program(s) for case " + id(7) +
                     "\nbrevant: flagged dash (SUSPECT) case " + id(2) + ": risky_command_line\n");
  // Printed results are taken out of the state, so the next turn can't print them again.
  EXPECT_TRUE(state().lock()->action_results.empty());
}

class Decisions : public StandaloneLoopTest {
 protected:
  // 20 paused cases of running programs, and a decision to hold each of them.
  void pause_twenty(bool act) {
    // This guard lives to the end of the function, so nothing called in here may lock the state
    // again.
    auto guard = state().lock();
    guard->act = act;
    Json decisions = Json::array();
    for (int i = 0; i < 20; ++i) {
      uint32_t pid = 1000 + static_cast<uint32_t>(i);
      fake.processes.add({.pid = pid, .parent = 1, .name = "x", .path = "/x", .start = 5});
      // The entry names its program by pid and start time 5, the same pair the fake process just
      // got. It starts as not held, so held() counts just what the decisions changed.
      guard->paused.push_back(PausedEntry{id(i), {{pid, 5}}, "x", kNow, false, {}});
      decisions.push_back(Json{{"action", "hold"}, {"key", id(i)}});
    }
    dir.write("decisions.json", dump_json(decisions));
  }
  int held() {
    int n = 0;
    auto guard = state().lock();  // held while the list is read, not just while it is found
    for (const PausedEntry& entry : guard->paused) n += entry.held ? 1 : 0;
    return n;
  }
  // A directory listing has no fixed order, so the names are sorted before tests compare them.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(Decisions, AreTakenWholeAndAtMostSixteenApplied) {
  pause_twenty(true);
  apply_owner_files(*loop);
  // The file has 20 decisions. The first 16 are applied and the other four are gone with the file,
  // not kept for a later turn.
  EXPECT_EQ(held(), 16);
  EXPECT_FALSE(dir.exists("decisions.json"));
  // Looks for the word anywhere in a name, which also covers the "decisions.json.taken-" names
  // used while a file is being worked on.
  for (const std::string& name : files()) EXPECT_EQ(name.find("decisions"), std::string::npos);
}

TEST_F(Decisions, ReportModeDeletesThemUnapplied) {
  pause_twenty(false);
  apply_owner_files(*loop);
  EXPECT_EQ(held(), 0);
  // The file goes although nothing was applied, so these decisions can't take effect later, when
  // the watcher may be allowed to act.
  EXPECT_FALSE(dir.exists("decisions.json"));
}

TEST_F(Decisions, AFileThatIsNoJsonStaysWhereItIs) {
  pause_twenty(true);
  // Replaces the good list that pause_twenty wrote with one cut off in the middle.
  dir.write("decisions.json", "[{\"action\":\"hold\"");
  apply_owner_files(*loop);
  // The second call has to find the file in its place again and leave it there once more. The
  // count below shows that no taken copies pile up from turn to turn.
  apply_owner_files(*loop);
  EXPECT_EQ(held(), 0);
  EXPECT_EQ(dir.read("decisions.json"), "[{\"action\":\"hold\"");
  std::vector<std::string> names = files();
  EXPECT_EQ(std::count_if(names.begin(), names.end(),
                          [](const std::string& n) { return n.find("decisions") == 0; }),
            1);
}

TEST_F(Decisions, LeftBehindByACrashAreAppliedAtTheStartThenDeleted) {
  pause_twenty(true);
  // A run ended between taking decisions.json and deleting it; a damaged leftover goes back to
  // where the owner's file was, as one taken from there would.
  dir.write("decisions.json.taken-0123456789abcdef", dir.read("decisions.json"));
  // Leaves the taken copy as the one good list, so the held cases counted below can come from
  // nowhere else.
  std::filesystem::remove(dir.file("decisions.json"));
  dir.write("decisions.json.taken-fedcba9876543210", "[{\"action\":");
  apply_left_decisions(*loop);
  // The limit of sixteen holds for a list left by an earlier run too.
  EXPECT_EQ(held(), 16);
  // The good leftover is deleted and the damaged one has its old name back. kestrane-paused.json
  // is there because holding a case saves the paused list.
  EXPECT_EQ(files(), (std::vector<std::string>{"decisions.json", "kestrane-paused.json"}));
  EXPECT_EQ(dir.read("decisions.json"), "[{\"action\":");
}

TEST_F(StandaloneLoopTest, OwnerFilesReplaceTheConfirmedTrustedAndLearnedTables) {
  // Of the three elements just the well-formed case id gets into the table; the short text and the
  // number are dropped without spoiling the rest.
  dir.write("confirmed.json", R"([")" + id(1) + R"(","ABC",7])");
  dir.write("trusted.json", R"([")" + id(2) + R"("])");
  dir.write("learned.json", R"({"policy":{"risky_command_line":-1},"shapes":[["a_b","c_d"]]})");
  apply_owner_files(*loop);
  {
    // The inner block lets this guard go before apply_owner_files runs again, since that call
    // needs the same lock.
    auto guard = state().lock();
    EXPECT_EQ(guard->confirmed_cases, std::set<std::string>{id(1)});
    EXPECT_EQ(guard->trusted_cases, std::set<std::string>{id(2)});
    EXPECT_FALSE(guard->policy.empty());
    EXPECT_EQ(guard->shapes.size(), 1u);
  }
  // Files gone or damaged: every table empties.
  std::filesystem::remove(dir.file("trusted.json"));
  // Three ways to have no usable file are tried at once: trusted.json is missing, confirmed.json
  // is not JSON, and learned.json is valid JSON but a list where an object is needed. None of them
  // keeps the old values.
  dir.write("confirmed.json", "{");
  dir.write("learned.json", "[]");
  apply_owner_files(*loop);
  auto guard = state().lock();
  EXPECT_TRUE(guard->confirmed_cases.empty());
  EXPECT_TRUE(guard->trusted_cases.empty());
  EXPECT_TRUE(guard->policy.empty());
  EXPECT_TRUE(guard->shapes.empty());
}

}  // namespace
}  // namespace brevant
