/*
 * Runs clean_up_case on files in a temporary folder, with PowerShell replaced by a canned answer.
 * Each call takes an id, paths and names, searches for what refers to them, then moves the
 * eligible files into quarantine. The tests compare three things: the search commands sent, the
 * short outcome list returned, and the full list of steps read back from the record in the state
 * folder.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "base/state_files.h"
#include "base/unicode.h"
#include "clean_win/clean_win.h"
#include "fakes/fake_platform.h"
#include "support/temp_folder.h"

namespace brevant {
namespace {

constexpr std::string_view kCase = "0123456789abcdef0123456789abcdef";
// Must match the start of the real command letter for letter: the fixture recognises a search by
// it, and query_for builds the expected command from it.
const std::string kQueryPrefix =
    "$ErrorActionPreference='Stop'; [Console]::OutputEncoding=[Text.UTF8Encoding]::new(); ";

class CleanUpCase : public ::testing::Test {
 protected:
  CleanUpCase() {
    fake.environment.set("SystemDrive", root.file("sys"));
    fake.environment.set("ProgramData", root.file("pd"));
    state = root.file("state");
    std::filesystem::create_directories(state);
    // The context is made after the environment is set, so folders it takes from there lie inside
    // the temporary root.
    context = new_cleanup_context(state);
    answer("[]");
  }
  void answer(std::string output) {
    // `output` is captured by value because the responder runs long after this call has returned.
    // Every PowerShell command gets the same answer, but only searches are added to `queries`. A
    // test calls answer again to replace the default "[]", which stands for nothing found.
    fake.programs.respond("powershell.exe", [=, this](const std::vector<std::string>& words) {
      if (words.back().starts_with(kQueryPrefix)) queries.push_back(words.back());
      return fakes::FakeProgram{.output = output};
    });
  }
  std::vector<Json> clean(std::string_view id, const std::vector<std::string>& paths,
                          const std::vector<std::string>& names) {
    return clean_up_case(context, id, paths, names, 77);
  }
  std::vector<Json> recorded() {
    auto text = platform::files().read_file(cleanup_record_path(state, kCase));
    // No record file reads as no steps, so a test that needs to tell the two apart checks for the
    // file itself.
    if (!text) return {};
    return parse_json(*text)->at("steps").get<std::vector<Json>>();
  }
  std::string query_for(const std::vector<std::string>& members) {
    // The script text comes from the production function, so these tests pin which members are
    // searched for and in what order, not the wording of the script.
    return kQueryPrefix + persistence_query_script(members);
  }

  // Declared first, so it is built before the other members and destroyed after them, the context
  // included.
  fakes::FakePlatform fake;
  testing::TempFolder root;
  std::string state;
  CleanupContext context;
  std::vector<std::string> queries;
};

TEST_F(CleanUpCase, ABadIdDoesNothingAtAll) {
  std::string file = root.write("pd/a.exe", "x");
  // One id has upper-case digits, the other is a digit short at 31. Both must stop the call before
  // any search, record or move.
  for (std::string id : {"0123456789ABCDEF0123456789abcdef", "0123456789abcdef0123456789abcde"}) {
    EXPECT_EQ(clean(id, {file}, {"evilsvc.exe"}), std::vector<Json>{});
  }
  EXPECT_TRUE(queries.empty());
  EXPECT_TRUE(std::filesystem::is_empty(state));
  EXPECT_TRUE(std::filesystem::exists(file));
}

TEST_F(CleanUpCase, TheSameFileTwiceAndAShortName) {
  std::string file = root.write("pd/Tool.exe", "x");
  std::vector<Json> outcomes = clean(kCase, {file, file}, {"x.exe"});
  // The path given twice is searched for once and in lower case, while the outcome and the kept
  // name keep the capital T. "x.exe" is too short to be searched for.
  EXPECT_EQ(queries, (std::vector<std::string>{query_for({to_lower(file)})}));
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0],
            (Json{{"action", "quarantined"}, {"kind", "program file"}, {"where", file}}));
  ASSERT_EQ(recorded().size(), 1u);
  EXPECT_EQ(recorded()[0].at("kept"), join_path(quarantine_folder(state, kCase), "00-Tool.exe"));
}

TEST_F(CleanUpCase, NamesAloneAreSearchedForButNothingIsMoved) {
  EXPECT_EQ(clean(kCase, {root.file("pd/missing.exe")}, {"evilsvc.exe", "evilsvc.exe", "tool"}),
            std::vector<Json>{});
  // The missing file, the repeated name and the short "tool" all drop out, which leaves one
  // member.
  EXPECT_EQ(queries, (std::vector<std::string>{query_for({"evilsvc.exe"})}));
  EXPECT_FALSE(std::filesystem::exists(cleanup_record_path(state, kCase)));

  std::vector<std::string> names, first;
  // Thirty names go in from name1029 down to name1000, and the search is expected to hold the
  // first 24 in sorted order, name1000 to name1023. Starting at 1000 gives each number four
  // digits, so text order is number order.
  for (int i = 29; i >= 0; --i) names.push_back("name" + std::to_string(1000 + i));
  for (int i = 0; i < 24; ++i) first.push_back("name" + std::to_string(1000 + i));
  queries.clear();
  clean(kCase, {}, names);
  EXPECT_EQ(queries, (std::vector<std::string>{query_for(first)}));

  // No eligible file and no long name: no search.
  queries.clear();
  clean(kCase, {}, {"short"});
  EXPECT_TRUE(queries.empty());
}

TEST_F(CleanUpCase, ALockedFileIsLeftAndEveryStepIsRecorded) {
  std::string services = "[";
  for (int i = 0; i < 12; ++i) {
    services += std::string(i ? "," : "") + R"({"Type":"service","Name":"svc)" +
                std::to_string(10 + i) + R"(","Value":"Auto"})";
  }
  answer(services + "]");
  std::string a = root.write("pd/a.exe", "a");
  std::string b = root.write("pd/b.exe", "b");
  std::string locked = root.write("pd/c.exe", "c");
  // Both the rename and the copy have to fail, or the file could still be moved by the other way.
  fake.files.fail("rename_no_replace", locked);
  fake.files.fail("copy_exclusive", locked);
  std::vector<Json> outcomes = clean(kCase, {locked, b, a}, {});
  // The returned list stops at 12 entries, here all services, but the record holds 12 + 3 = 15
  // steps. Restoring depends on the record, so it must not be cut in the same way.
  ASSERT_EQ(outcomes.size(), 12u);
  EXPECT_EQ(outcomes[0], (Json{{"action", "disabled"}, {"kind", "service"}, {"where", "svc10"}}));
  std::vector<Json> steps = recorded();
  ASSERT_EQ(steps.size(), 15u);
  // Files come after the services and in sorted order, although they were given as c, b, a.
  EXPECT_EQ(steps[12].at("where"), a);
  EXPECT_EQ(steps[13].at("where"), b);
  EXPECT_EQ(steps[14], (Json{{"do", "failed"},
                             {"kind", "program file"},
                             {"where", locked},
                             {"why", "injected failure"}}));
  // The record says "failed" where the outcome shown says "left"; the reason is carried over
  // unchanged.
  EXPECT_EQ(summarize_cleanup_steps({steps[14]})[0], (Json{{"action", "left"},
                                                          {"kind", "program file"},
                                                          {"where", locked},
                                                          {"why", "injected failure"}}));
  EXPECT_EQ(root.read("pd/c.exe"), "c");
}

TEST_F(CleanUpCase, ANameThatIsNotTextIsLeftWithTheReason) {
  if (std::filesystem::path::preferred_separator != '/') {
    GTEST_SKIP() << "names on Windows are UTF-16: one that is not valid text is never named by "
                    "a path the clean-up is given, so it is never eligible";
  }
  // The record keeps names as text: this one would come back as another name.
  std::string odd = root.write("pd/odd\xFF.exe", "x");
  std::vector<Json> outcomes = clean(kCase, {odd}, {});
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].at("action"), "left");
  EXPECT_EQ(outcomes[0].at("why"),
            "its name is not valid UTF-8 text, so the record could not name it to put it back");
  ASSERT_EQ(recorded().size(), 1u);
  EXPECT_EQ(recorded()[0].at("do"), "failed");
  EXPECT_EQ(root.read("pd/odd\xFF.exe"), "x");
  // The name is refused before anything is prepared for the move, so not even the quarantine
  // folder is made.
  EXPECT_FALSE(std::filesystem::exists(quarantine_folder(state, kCase)));
}

}  // namespace
}  // namespace brevant
