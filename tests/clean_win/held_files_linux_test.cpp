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
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "base/unicode.h"
#include "clean_win/clean_win.h"
#include "fakes/fake_platform.h"
#include "platform/held_files.h"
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
    fake.environment.set("SystemDrive", root.file("sys"));
    fake.environment.set("ProgramData", root.file("pd"));
    fake.programs.script("powershell.exe", {});
    state = root.file("state");
    std::filesystem::create_directories(state);
    ::chmod(state.c_str(), 0700);
  }
  void TearDown() override { forget_held_files(); }

  std::string program(const std::string& name) {
    return root.write("pd/Vendor/" + name, "MZ " + name);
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
    holders.push_back(std::make_unique<testing::LeaseHolder>(file, 300ms));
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

}  // namespace
}  // namespace brevant
