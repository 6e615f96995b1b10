// A lease another user holds on his own file delays the clean-up and the startup pass, never stops
// them, and holds up nothing else. The holder is a process of uid 4242 that takes
// a write lease (fcntl F_SETLEASE) and gives it up a moment after the system asks for it, so the
// tests show the wait without touching the system's lease-break time.
//
// | set-up: a file of the user's, leased        | what is shown                                  |
// |---------------------------------------------|------------------------------------------------|
// | a program file of a case                    | the clean-up returns at once, the case says    |
// |                                             | the file waits; the next cycle quarantines it  |
// | twenty program files of two cases           | one wait for all: the cycle after the holders  |
// |                                             | let go quarantines every one                   |
// | a program file whose holder never lets go   | past the system's time: a "failed" step with   |
// |                                             | the reason, never a file read as empty         |
// | a Startup-folder item                       | not judged as empty, kept out of the baseline, |
// |                                             | read and judged at the next pass               |
// | a Startup-folder item whose holder takes his | read and judged within a few seconds, far less |
// | lease again at once, each time               | than the system's time                         |
// | a program file swapped for a decoy or a     | nothing quarantined, a "failed" step saying it |
// | FIFO while its lease is broken              | was replaced, no hang                          |
// | a program file whose holder takes his lease | quarantined all the same, well within the      |
// | again at once, each time                    | system's time                                  |
// | a wait, then a new run (a restart)          | the new run takes the wait up from the record: |
// |                                             | the same file is quarantined, another is not   |
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/json.h"
#include "base/unicode.h"
#include "clean_win/clean_win.h"
#include "fakes/fake_platform.h"
#include "platform/held_files.h"
#include "startup_win/held_reads.h"
#include "startup_win/startup_machine.h"
#include "startup_win/startup_test_state.h"
#include "startup_win/startup_win.h"
#include "support/lease_holder.h"
#include "support/temp_folder.h"
#include "watch/neighbours.h"

namespace brevant {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kCase = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kOtherCase = "fedcba9876543210fedcba9876543210";
// Far less than any lease-break time: the clean-up never waits for a holder.
constexpr auto kNoStall = 2s;

std::vector<Json> record_steps(const std::string& state, std::string_view case_id) {
  std::ifstream in(cleanup_record_path(state, case_id));
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto record = parse_json(text);
  if (!record || !record->contains("steps")) return {};
  return record->at("steps").get<std::vector<Json>>();
}

std::size_t steps_doing(const std::vector<Json>& steps, std::string_view what) {
  return static_cast<std::size_t>(std::count_if(
      steps.begin(), steps.end(), [&](const Json& s) { return s.value("do", "") == what; }));
}

class HeldFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "becoming another user to hold a lease needs root";
    forget_held_files();
    forget_held_startup_reads();
    fake.environment.set("SystemDrive", root.file("sys"));
    fake.environment.set("ProgramData", root.file("pd"));
    fake.programs.script("powershell.exe", {});
    state = root.file("state");
    std::filesystem::create_directories(state);
    ::chmod(state.c_str(), 0700);
  }
  void TearDown() override {
    forget_held_files();
    forget_held_startup_reads();
  }

  std::string program(const std::string& name) {
    return root.write("pd/Vendor/" + name, "MZ " + name);
  }
  // Cycles (the test's clock a second on each time) until no file waits or `limit` is over; true
  // when none waits.
  bool cycle_until_settled(double now, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
      cycle(now);
      if (held_files_waiting() == 0) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(50ms);
      now += 0.05;
    }
  }
  std::vector<Json> clean_up(std::string_view case_id, const std::vector<std::string>& paths,
                             double now) {
    return clean_up_case(new_cleanup_context(state), case_id, paths, {}, now);
  }
  // A watch cycle's hand-off to the clean-up and the startup pass, as the session builds it.
  void cycle(double now) {
    WatchState watch = testing::startup_test_state("", false);
    watch.startup_baseline.reset();
    (void)neighbours.startup_pass(watch, now);
  }

  fakes::FakePlatform fake;
  testing::TempFolder root;
  std::string state;
  Neighbours neighbours = built_neighbours();
};

TEST_F(HeldFiles, ALeasedProgramFileIsQuarantinedOnceItsHolderLetsGo) {
  std::string file = program("tool.exe");
  testing::LeaseHolder holder(file, 300ms);
  ASSERT_TRUE(holder.holding());

  auto start = std::chrono::steady_clock::now();
  std::vector<Json> outcomes = clean_up(kCase, {file}, 100);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kNoStall);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].value("action", ""), "left");
  EXPECT_NE(outcomes[0].value("why", "").find("another program holds it"), std::string::npos)
      << outcomes[0].dump();
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(steps_doing(record_steps(state, kCase), "failed"), 0u);
  // The open asked the holder to let go.
  ASSERT_TRUE(holder.wait_for('a', 5s));

  ASSERT_TRUE(holder.wait_for('r', 5s));
  cycle(101);
  EXPECT_FALSE(std::filesystem::exists(file));
  std::vector<Json> steps = record_steps(state, kCase);
  ASSERT_EQ(steps_doing(steps, "moved"), 1u);
  EXPECT_EQ(steps[0].value("where", ""), file);
  EXPECT_EQ(held_files_waiting(), 0u);
  // And restore puts it back.
  auto counts = restore_cleanup(state, kCase, 200);
  ASSERT_TRUE(counts.has_value());
  EXPECT_EQ(counts->restored, 1u);
  EXPECT_TRUE(std::filesystem::exists(file));
}

TEST_F(HeldFiles, TwentyLeasedFilesCostTheWaitOnce) {
  std::vector<std::string> first, second;
  std::vector<std::unique_ptr<testing::LeaseHolder>> holders;
  for (int i = 0; i < 20; ++i) {
    std::string file = program("tool" + std::to_string(100 + i) + ".exe");
    (i < 10 ? first : second).push_back(file);
    // Kept long enough once asked that a slow build still finds all twenty held at the check.
    holders.push_back(std::make_unique<testing::LeaseHolder>(file, 2s));
    ASSERT_TRUE(holders.back()->holding());
  }
  auto start = std::chrono::steady_clock::now();
  (void)clean_up(kCase, first, 100);
  (void)clean_up(kOtherCase, second, 100);
  cycle(100.5);  // a cycle while they are still held: no wait there either
  EXPECT_LT(std::chrono::steady_clock::now() - start, kNoStall);
  EXPECT_EQ(held_files_waiting(), 20u);

  for (auto& holder : holders) ASSERT_TRUE(holder->wait_for('r', 5s));
  cycle(101);
  EXPECT_EQ(held_files_waiting(), 0u);
  EXPECT_EQ(steps_doing(record_steps(state, kCase), "moved"), 10u);
  EXPECT_EQ(steps_doing(record_steps(state, kOtherCase), "moved"), 10u);
  for (const std::string& file : first) EXPECT_FALSE(std::filesystem::exists(file)) << file;
  for (const std::string& file : second) EXPECT_FALSE(std::filesystem::exists(file)) << file;
}

TEST_F(HeldFiles, AFileStillHeldAfterTheSystemsTimeFailsWithItsReason) {
  std::string file = program("tool.exe");
  testing::LeaseHolder holder(file, -1ms);  // never lets go by itself
  ASSERT_TRUE(holder.holding());
  (void)clean_up(kCase, {file}, 100);
  cycle(110);
  EXPECT_EQ(held_files_waiting(), 1u);
  // Past the system's time (the test's clock runs ahead; the real lease is still held).
  cycle(100 + platform::held_file_wait_seconds() + 2);
  EXPECT_EQ(held_files_waiting(), 0u);
  std::vector<Json> steps = record_steps(state, kCase);
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].value("do", ""), "failed");
  EXPECT_NE(steps[0].value("why", "").find("did not let go in time"), std::string::npos)
      << steps[0].dump();
  EXPECT_TRUE(std::filesystem::exists(file));
}

TEST_F(HeldFiles, ALeasedStartupItemIsReadAtTheNextPassNotJudgedAsEmpty) {
  testing::StartupMachine machine(fake);
  fake.environment.set("ProgramData", machine.root().file("ProgramData"));
  WatchState watch = testing::startup_test_state(state, false);
  const std::string content = "powershell -w hidden -enc QUJDREVGR0hJSktMTU5PUFFSU1RV\r\n";
  const std::string item =
      machine.write(testing::StartupMachine::common_startup() + "/evil.bat", content);
  testing::LeaseHolder holder(item, 300ms);
  ASSERT_TRUE(holder.holding());

  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(startup_pass(watch, 1000).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, kNoStall);
  EXPECT_FALSE(watch.startup_baseline->fingerprints.contains(to_lower(item)));
  ASSERT_TRUE(holder.wait_for('r', 5s));

  std::vector<Json> cases = startup_pass(watch, 1005);
  ASSERT_EQ(cases.size(), 1u);
  EXPECT_EQ(cases[0].value("path", ""), item);
  EXPECT_EQ(watch.startup_baseline->fingerprints.size(), 1u);
}

// The user's program is held; when asked to let go he renames it aside and puts another thing
// at its name (a decoy program, or a FIFO that would hang a blocking open), then lets go. The
// thing at the name is not the file judged: nothing is quarantined, the step says why, and the
// program lies aside untouched.
TEST_F(HeldFiles, AHeldFileSwappedForAnotherThingIsNotTaken) {
  struct Case {
    const char* what;
    bool fifo;
  };
  for (const Case& c : {Case{"a decoy file", false}, Case{"a FIFO", true}}) {
    SCOPED_TRACE(c.what);
    forget_held_files();
    std::string file = program(std::string("tool-") + (c.fifo ? "f" : "d") + ".exe");
    std::string aside = file + ".aside";
    // His folder, which he reaches.
    for (const std::string& above : {root.path(), root.file("pd")}) ::chmod(above.c_str(), 0755);
    ASSERT_EQ(::chown(root.file("pd/Vendor").c_str(), 4242, 4343), 0);
    testing::LeaseHolder holder(file, 0ms, {.when_asked = [&] {
                                             (void)!std::rename(file.c_str(), aside.c_str());
                                             if (c.fifo) {
                                               (void)!::mkfifo(file.c_str(), 0666);
                                             } else {
                                               std::ofstream(file) << "a decoy";
                                             }
                                           }});
    ASSERT_TRUE(holder.holding());
    std::string case_id = c.fifo ? std::string(kCase) : std::string(kOtherCase);
    (void)clean_up(case_id, {file}, 100);
    ASSERT_TRUE(holder.wait_for('r', 5s));
    ASSERT_TRUE(cycle_until_settled(101, 5s));

    std::vector<Json> steps = record_steps(state, case_id);
    EXPECT_EQ(steps_doing(steps, "moved"), 0u);
    ASSERT_EQ(steps_doing(steps, "failed"), 1u);
    EXPECT_NE(steps.back().value("why", "").find(kReplacedWhileHeldWhy), std::string::npos)
        << steps.back().dump();
    EXPECT_EQ(steps.size(), 1u);  // the wait's own step is gone
    EXPECT_TRUE(std::filesystem::exists(file));
    std::string name = std::filesystem::path(file).filename().string();
    EXPECT_EQ(root.read("pd/Vendor/" + name + ".aside"), "MZ " + name);
  }
}

// A holder that gives his lease up whenever he is asked and takes it again at once cannot keep
// his program: the agent's open waits for the kernel, which grants it before he can take the lease
// again. It is quarantined within a few seconds, far less than the system's time.
TEST_F(HeldFiles, AHolderTakingHisLeaseAgainCannotKeepTheFile) {
  std::string file = program("tool.exe");
  testing::LeaseHolder holder(file, 0ms, {.take_again = true});
  ASSERT_TRUE(holder.holding());
  (void)clean_up(kCase, {file}, 100);
  ASSERT_TRUE(cycle_until_settled(101, 5s));
  std::vector<Json> steps = record_steps(state, kCase);
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].value("do", ""), "moved");
  EXPECT_FALSE(std::filesystem::exists(file));
}

// The wait is in the record with the file's identity and its end; a new run (the waits in memory
// forgotten) takes it up from there and quarantines the file once its holder lets go. A file put
// at the path in between is not taken (the control).
TEST_F(HeldFiles, AWaitIsTakenUpAgainAfterARestart) {
  for (bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "another file at the path" : "the same file");
    forget_held_files();
    std::string case_id = replaced ? std::string(kOtherCase) : std::string(kCase);
    std::string file = program(replaced ? "other.exe" : "tool.exe");
    auto holder = std::make_unique<testing::LeaseHolder>(file, -1ms);
    ASSERT_TRUE(holder->holding());
    (void)clean_up(case_id, {file}, 100);
    std::vector<Json> steps = record_steps(state, case_id);
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].value("do", ""), "waiting");
    EXPECT_TRUE(steps[0].contains("file_id") && steps[0].contains("until")) << steps[0].dump();

    forget_held_files();  // the run ends
    holder.reset();       // and the holder lets go meanwhile
    if (replaced) {  // the first file kept aside, so its identity is not given to the new one
      std::filesystem::rename(file, file + ".old");
      std::ofstream(file) << "another program";
    }
    EXPECT_EQ(resume_held_files(state), 1u);
    ASSERT_TRUE(cycle_until_settled(102, 5s));
    steps = record_steps(state, case_id);
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].value("do", ""), replaced ? "failed" : "moved") << steps[0].dump();
    EXPECT_EQ(std::filesystem::exists(file), replaced);
  }
}

// A Startup-folder item whose holder gives his lease up whenever asked and takes it again at
// once is read and judged all the same, within a few seconds: the open that waits for the kernel
// has it before he can take it again, and the next cycle's pass reads it.
TEST_F(HeldFiles, AStartupItemWhoseHolderTakesHisLeaseAgainIsReadAndJudged) {
  testing::StartupMachine machine(fake);
  fake.environment.set("ProgramData", machine.root().file("ProgramData"));
  WatchState watch = testing::startup_test_state(state, false);
  const std::string item =
      machine.write(testing::StartupMachine::common_startup() + "/evil.bat",
                    "powershell -w hidden -enc QUJDREVGR0hJSktMTU5PUFFSU1RV\r\n");
  testing::LeaseHolder holder(item, 0ms, {.take_again = true});
  ASSERT_TRUE(holder.holding());

  double now = 1000;
  std::vector<Json> cases = startup_pass(watch, now);
  auto end = std::chrono::steady_clock::now() + 5s;
  while (cases.empty() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(50ms);
    now += 0.5;
    cases = startup_pass(watch, now);
  }
  ASSERT_EQ(cases.size(), 1u);
  EXPECT_EQ(cases[0].value("path", ""), item);
}

// The owner restores, or trusts, a case while one of its files waits for its holder: the wait ends
// there. The restore counts it neither put back nor left; once the holder lets go, the agent
// leaves the file where it is and records nothing more.
TEST_F(HeldFiles, ARestoreOrTrustDuringAWaitKeepsTheFileWhereItIs) {
  for (bool trust : {false, true}) {
    SCOPED_TRACE(trust ? "trust" : "restore");
    forget_held_files();
    std::string case_id = trust ? std::string(kOtherCase) : std::string(kCase);
    std::string file = program(trust ? "trusted.exe" : "restored.exe");
    auto holder = std::make_unique<testing::LeaseHolder>(file, -1ms);
    ASSERT_TRUE(holder->holding());
    (void)clean_up(case_id, {file}, 100);
    ASSERT_EQ(steps_doing(record_steps(state, case_id), "waiting"), 1u);
    cycle(101);
    EXPECT_EQ(held_files_waiting(), 1u);

    if (trust) {
      ASSERT_TRUE(end_held_file_waits(state, case_id, 102).has_value());
    } else {
      auto counts = restore_cleanup(state, case_id, 102);
      ASSERT_TRUE(counts.has_value()) << counts.error();
      EXPECT_EQ(counts->restored, 0u);
      EXPECT_EQ(counts->left, 0u);
    }
    EXPECT_EQ(record_steps(state, case_id), std::vector<Json>{});
    holder.reset();  // he lets go
    ASSERT_TRUE(cycle_until_settled(103, 5s));
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(record_steps(state, case_id), std::vector<Json>{});
  }
}

}  // namespace
}  // namespace brevant
