// More held files than the opens that wait for their holders (16 at once): 24 program files of
// three cases, each holder letting go when first asked only to take his lease again at once, and
// keeping it the second time until the system takes it. The holders of the last case's files,
// whose opens wait for a free opener, let go first, so their leases are taken again before any
// open of theirs begins. Every file still gets its whole wait from when its own open began, so
// all are quarantined within two lease-break times and a second. The machine's lease-break time
// is lowered for the test (45 s would make it last some 90 s) and given back afterwards: other
// programs' leases break sooner meanwhile, so it runs alone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/json.h"
#include "clean_win/clean_win.h"
#include "fakes/fake_platform.h"
#include "support/lease_holder.h"
#include "support/temp_folder.h"

namespace brevant {
namespace {

using namespace std::chrono_literals;

constexpr const char* kLeaseBreakTime = "/proc/sys/fs/lease-break-time";
// The lowered lease-break time, and how long before its end each holder first lets go: those of
// the first two cases 6 s before, those of the last case 3 s before them.
constexpr int kBreakSeconds = 12;
constexpr auto kLetsGoAfter = std::chrono::seconds(kBreakSeconds - 6);
constexpr auto kLastCaseLetsGoAfter = kLetsGoAfter - std::chrono::seconds(3);
constexpr std::string_view kCases[] = {"0123456789abcdef0123456789abcdef",
                                       "fedcba9876543210fedcba9876543210",
                                       "00112233445566778899aabbccddeeff"};
constexpr int kFilesPerCase = 8;

std::optional<std::string> read_setting() {
  std::ifstream in(kLeaseBreakTime);
  std::string value;
  if (!(in >> value)) return std::nullopt;
  return value;
}

bool write_setting(const std::string& value) {
  std::ofstream out(kLeaseBreakTime);
  out << value << "\n";
  out.close();
  return out.good();
}

std::size_t moved_steps(const std::string& state, std::string_view case_id) {
  std::ifstream in(cleanup_record_path(state, case_id));
  auto record = parse_json(std::string((std::istreambuf_iterator<char>(in)), {}));
  if (!record || !record->contains("steps")) return 0;
  std::size_t moved = 0;
  for (const Json& step : record->at("steps")) moved += step.value("do", "") == "moved" ? 1 : 0;
  return moved;
}

class HeldFilesAlone : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the lease-break time and another user need root";
    saved = read_setting();
    if (!saved || !write_setting(std::to_string(kBreakSeconds))) {
      GTEST_SKIP() << "the lease-break time cannot be changed here";
    }
    forget_held_files();
    fake.environment.set("SystemDrive", root.file("sys"));
    fake.environment.set("ProgramData", root.file("pd"));
    fake.programs.script("powershell.exe", {});
    state = root.file("state");
    std::filesystem::create_directories(state);
    ::chmod(state.c_str(), 0700);
  }
  void TearDown() override {
    forget_held_files();
    if (saved) write_setting(*saved);
  }

  std::optional<std::string> saved;
  fakes::FakePlatform fake;
  testing::TempFolder root;
  std::string state;
};

TEST_F(HeldFilesAlone, EveryHeldFileGetsItsWholeWaitFromWhenItsOpenBegins) {
  std::vector<std::unique_ptr<testing::LeaseHolder>> holders;
  std::vector<std::vector<std::string>> files(std::size(kCases));
  for (std::size_t c = 0; c < std::size(kCases); ++c) {
    for (int i = 0; i < kFilesPerCase; ++i) {
      std::string file = root.write("pd/Vendor/tool" + std::to_string(c * 100 + i) + ".exe", "MZ");
      files[c].push_back(file);
      auto after = c + 1 == std::size(kCases) ? kLastCaseLetsGoAfter : kLetsGoAfter;
      holders.push_back(std::make_unique<testing::LeaseHolder>(
          file, after, testing::LeaseWays{.take_again_once = true}));
      ASSERT_TRUE(holders.back()->holding());
    }
  }
  const auto start = std::chrono::steady_clock::now();
  auto now = [&] {
    return 100 + std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  for (std::size_t c = 0; c < std::size(kCases); ++c) {
    (void)clean_up_case(new_cleanup_context(state), kCases[c], files[c], {}, now());
  }
  ASSERT_EQ(held_files_waiting(), 24u);
  // Two waves of opens, each the lease-break time at most, and the second the agent gives.
  const auto bound = 2 * std::chrono::seconds(kBreakSeconds) + 1s;
  while (retry_held_files(now()) > 0 && std::chrono::steady_clock::now() - start < bound + 5s) {
    std::this_thread::sleep_for(200ms);
  }
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(held_files_waiting(), 0u);
  for (std::size_t c = 0; c < std::size(kCases); ++c) {
    EXPECT_EQ(moved_steps(state, kCases[c]), static_cast<std::size_t>(kFilesPerCase)) << c;
    for (const std::string& file : files[c]) EXPECT_FALSE(std::filesystem::exists(file)) << file;
  }
  EXPECT_LE(took, bound);
  // The last case's files were held again once their opens began: they took longer than one
  // lease-break time, which is what the test is about.
  EXPECT_GT(took, std::chrono::seconds(kBreakSeconds));
}

}  // namespace
}  // namespace brevant
