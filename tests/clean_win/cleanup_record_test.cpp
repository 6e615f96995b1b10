/*
 * Checks how a case's clean-up record is appended to, rescued when damaged, stamped with a time
 * and shrunk again, how its steps are summed up as outcomes, and how the drive root is found.
 * Tests of the record call the writing functions on a temporary state folder and then read the
 * JSON file itself, so its exact text counts, not only its meaning. Within such a test each call
 * builds on the file the one before it left, so the order of calls matters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "clean_win/clean_win.h"
#include "fakes/fake_platform.h"
#include "support/temp_folder.h"

namespace brevant {
namespace {

constexpr std::string_view kCase = "0123456789abcdef0123456789abcdef";

class CleanupRecord : public ::testing::Test {
 protected:
  std::string record_text() const { return state.read("cleanup/" + std::string(kCase) + ".json"); }
  bool write(const std::vector<Json>& steps, double now) {
    return write_cleanup_record(state.path(), kCase, steps, now).has_value();
  }

  fakes::FakePlatform fake;
  testing::TempFolder state;
  Json run_step = {{"do", "run"}, {"kind", "startup entry"}, {"where", "K : v"}};
  Json moved_step = {{"do", "moved"}, {"kind", "program file"}, {"where", "/a/x.exe"}};
};

// The second write puts its step after the two already there, while its time replaces the first:
// 1000.7 is stored as 1000, then 2000 takes its place.
TEST_F(CleanupRecord, AppendsStepsAndKeepsTheLatestTime) {
  ASSERT_TRUE(write({run_step, moved_step}, 1000.7));
  EXPECT_EQ(record_text(),
            "{\"at\":1000,\"steps\":[{\"do\":\"run\",\"kind\":\"startup entry\",\"where\":\"K : "
            "v\"},{\"do\":\"moved\",\"kind\":\"program file\",\"where\":\"/a/x.exe\"}]}");
  Json third = {{"do", "failed"}, {"kind", "program file"}, {"where", "/b"}};
  ASSERT_TRUE(write({third}, 2000));
  EXPECT_EQ(record_text(), dump_json(Json{{"at", 2000}, {"steps", {run_step, moved_step, third}}}));
}

TEST_F(CleanupRecord, PutsADamagedRecordAsideAndLeavesAnUnreadableOneAlone) {
  // Four kinds of damage: a list instead of an object, steps that are no list, text that is not
  // JSON, and an object without steps.
  for (std::string damaged : {"[]", "{\"steps\":5}", "not json", "{\"at\":1}"}) {
    std::string name = "cleanup/" + std::string(kCase) + ".json";
    state.write(name, damaged);
    ASSERT_TRUE(write({run_step}, 5)) << damaged;
    EXPECT_EQ(record_text(), dump_json(Json{{"at", 5}, {"steps", {run_step}}})) << damaged;
    // The old content is kept beside it under a name of its own.
    int aside = 0;
    auto entries = platform::files().list_directory(state.file("cleanup"));
    ASSERT_TRUE(entries.has_value());
    for (const auto& entry : *entries) {
      if (!entry.name.starts_with(std::string(kCase) + ".damaged-")) continue;
      EXPECT_TRUE(entry.name.ends_with(".json"));
      // Removing each file after comparing it means the next round finds only its own.
      if (state.read("cleanup/" + entry.name) == damaged) ++aside;
      (void)platform::files().remove_file(state.file("cleanup/" + entry.name));
    }
    EXPECT_EQ(aside, 1) << damaged;
  }

  // A failed read says nothing about the content, so the write is refused rather than starting a
  // new record over steps that may be good. The file stays as the last round above left it.
  fake.files.fail("read", std::string(kCase) + ".json");
  EXPECT_FALSE(write({moved_step}, 6));
  fake.files.clear_failures();
  EXPECT_EQ(record_text(), dump_json(Json{{"at", 5}, {"steps", {run_step}}}));
}

TEST_F(CleanupRecord, AtIsCutTowardZeroAndSaturates) {
  struct Case {
    double now;
    int64_t at;
  };
  // The fraction is dropped, so -3.7 gives -3 and not -4. 1e300 lies far outside int64_t, where a
  // plain cast would be undefined, so it ends at the nearest limit; not-a-number becomes 0.
  const Case cases[] = {
      {1234.9, 1234},
      {-3.7, -3},
      {std::nan(""), 0},
      {1e300, std::numeric_limits<int64_t>::max()},
      {-1e300, std::numeric_limits<int64_t>::min()},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(write({run_step}, c.now));
    EXPECT_EQ(parse_json(record_text())->at("at"), Json(c.at)) << c.now;
  }
}

TEST_F(CleanupRecord, RemovingTheOnlyStepRemovesTheRecord) {
  // The same step stands first and last. One removal takes a single match, the last one, leaving
  // run, moved; the next two removals empty the list, and the file goes with its last step.
  ASSERT_TRUE(write({run_step, moved_step, run_step}, 1));
  remove_cleanup_step(state.path(), kCase, run_step, 2);
  EXPECT_EQ(record_text(), dump_json(Json{{"at", 2}, {"steps", {run_step, moved_step}}}));
  remove_cleanup_step(state.path(), kCase, moved_step, 3);
  remove_cleanup_step(state.path(), kCase, run_step, 4);
  EXPECT_FALSE(state.exists("cleanup/" + std::string(kCase) + ".json"));
}

TEST(SummarizeCleanupSteps, OneOutcomePerStepWithClippedTexts) {
  std::string long_where = "C:\\" + std::string(150, 'a') + "\n" + std::string(150, 'b');
  std::vector<Json> steps = {
      {{"do", "run"}, {"kind", "startup entry"}, {"where", "K : v"}},
      {{"do", "task"}, {"kind", "scheduled task"}, {"where", "\\T"}},
      {{"do", "service"}, {"kind", "service"}, {"where", "svc"}},
      {{"do", "moved"}, {"kind", "program file"}, {"where", long_where}},
      {{"do", "failed"}, {"kind", "program file"}, {"where", "<x>"}},
      {{"kind", std::string(50, 'k')}},
      {{"do", 5}, {"where", 7}},
      Json("not an object"),
  };
  // Texts are cut at 200 characters: 3 for the drive, 150 a's, the line break turned into a space,
  // and 46 of the b's.
  std::string clipped = "C:\\" + std::string(150, 'a') + " " + std::string(46, 'b');
  // A step without a known "do", or one that is no object, still yields an outcome, "left", with
  // empty texts for what is missing or not text. Angle brackets become spaces, and a kind is cut
  // at 40.
  std::vector<Json> expected = {
      {{"action", "disabled"}, {"kind", "startup entry"}, {"where", "K : v"}},
      {{"action", "disabled"}, {"kind", "scheduled task"}, {"where", "\\T"}},
      {{"action", "disabled"}, {"kind", "service"}, {"where", "svc"}},
      {{"action", "quarantined"}, {"kind", "program file"}, {"where", clipped}},
      {{"action", "left"}, {"kind", "program file"}, {"where", " x "}},
      {{"action", "left"}, {"kind", std::string(40, 'k')}, {"where", ""}},
      {{"action", "left"}, {"kind", ""}, {"where", ""}},
      {{"action", "left"}, {"kind", ""}, {"where", ""}},
  };
  EXPECT_EQ(summarize_cleanup_steps(steps), expected);
}

TEST(NewCleanupContext, DriveRootFromSystemDrive) {
  fakes::FakePlatform fake;
  fake.system.separator = '\\';
  EXPECT_EQ(new_cleanup_context("S").drive_root, "C:\\");
  fake.environment.set("SystemDrive", "D:");
  CleanupContext context = new_cleanup_context("S");
  EXPECT_EQ(context.state_folder, "S");
  EXPECT_EQ(context.drive_root, "D:\\");
  // An empty SystemDrive counts as unset. The separator added at the end is the platform's, as the
  // last case shows with a slash.
  fake.environment.set("SystemDrive", "");
  EXPECT_EQ(new_cleanup_context("S").drive_root, "C:\\");
  fake.system.separator = '/';
  fake.environment.set("SystemDrive", "/mnt/sys");
  EXPECT_EQ(new_cleanup_context("S").drive_root, "/mnt/sys/");
}

}  // namespace
}  // namespace brevant
