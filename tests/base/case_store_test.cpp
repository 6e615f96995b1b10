/*
 * Checks how a finding becomes a stored case record and a console line, and how records are
 * appended, rotated and read back. The record tests build a finding as JSON, pass it to
 * build_case_record under a fake clock and compare the dumped text. The store tests work on
 * cases.jsonl in a temporary folder, one JSON value per line. The last tests cover the builders
 * for findings and actions, mainly their clamping and cutting of values.
 */
#include "base/case_store.h"

#include <gtest/gtest.h>

#include "base/case_finding.h"
#include "fakes/fake_platform.h"
#include "support/temp_folder.h"

namespace brevant {
namespace {

using testing::TempFolder;

// Members of extra_json replace those of the same name in the base finding, so a test states only
// what differs; the text must be a valid JSON object.
Json finding_with(std::string_view extra_json) {
  // Of these signals only a_sig and b_sig reach the record: zero, negative and floating-point
  // points are left out, and so is the entry without an id. Remotes without an address are dropped
  // likewise.
  Json f =
      *parse_json(R"({"key":"0123456789abcdef0123456789abcdef","level":"HOSTILE","name":"evil.exe",
    "score":9,"path":"C:\\t\\evil.exe","parent":"cmd.exe",
    "signals":[{"id":"a_sig","points":4,"category":"x","evidence":"e"},
               {"id":"zero","points":0},{"id":"neg","points":-2},{"id":"float","points":3.0},
               {"points":5},{"id":"b_sig","points":2}],
    "remotes":[{"address":"1.2.3.4","port":443},{"port":1},"junk"]})");
  Json extra = *parse_json(extra_json);
  for (auto& [k, v] : extra.items()) f[k] = v;
  return f;
}

TEST(CaseRecord, MembersAndKeyOrder) {
  fakes::FakePlatform fake;
  // The fraction is cut, not rounded: 1700000000.9 is stored as 1700000000.
  fake.clock.set_unix(1700000000.9);
  // "stopped" outranks "paused" for the verb in the line, and the 7 is skipped because it is no
  // object with an action name.
  auto [record, line] = build_case_record(
      finding_with(R"({"actions":[{"action":"paused"},{"action":"stopped"},7]})"));
  EXPECT_EQ(
      dump_json(record),
      R"({"actions":["paused","stopped"],"at":1700000000,"cleanup":[],"held":"","key":"0123456789abcdef0123456789abcdef","level":"HOSTILE","name":"evil.exe","parent":"cmd.exe","path":"C:\\t\\evil.exe","remotes":["1.2.3.4"],"score":9,"signals":["a_sig","b_sig"]})");
  EXPECT_EQ(
      line,
      "brevant: STOPPED evil.exe (HOSTILE) case 0123456789abcdef0123456789abcdef: a_sig, b_sig");
}

TEST(CaseRecord, VerbFromActions) {
  fakes::FakePlatform fake;
  struct Case {
    std::string actions;
    std::string verb;
  };
  // A failed pause or stop does not count as done, so the line says "flagged" just as with no
  // actions.
  const Case cases[] = {
      {R"({"actions":[{"action":"paused"}]})", "PAUSED"},
      {R"({"actions":[{"action":"pause_failed"}]})", "flagged"},
      {R"({"actions":[{"action":"stop_failed"}]})", "flagged"},
      {R"({})", "flagged"},
  };
  for (const Case& c : cases) {
    auto line = build_case_record(finding_with(c.actions)).second;
    EXPECT_TRUE(line.starts_with("brevant: " + c.verb + " evil.exe")) << line;
  }
}

TEST(CaseRecord, MissingMembersAndNonObject) {
  fakes::FakePlatform fake;
  fake.clock.set_unix(5);
  auto [record, line] =
      build_case_record(Json{{"held", "learning"}, {"cleanup", {{{"action", "removed"}}}}});
  // Absent key, level, name and score become null, while parent, path and held become empty text.
  // In the line the nulls print as nothing, which leaves the double space.
  EXPECT_EQ(
      dump_json(record),
      R"({"actions":[],"at":5,"cleanup":[{"action":"removed"}],"held":"learning","key":null,"level":null,"name":null,"parent":"","path":"","remotes":[],"score":null,"signals":[]})");
  EXPECT_EQ(line, "brevant: flagged  () case : ");
  // A value that is not an object is treated as one without members instead of failing.
  auto [other, _] = build_case_record(Json(42));
  EXPECT_TRUE(other["key"].is_null());
}

TEST(CaseStore, AppendRotatesAboveFiveMiB) {
  fakes::FakePlatform fake;
  TempFolder dir;
  // The size is tested before the append and must exceed the limit, so a file of exactly that size
  // still grows by one record.
  dir.write("cases.jsonl", std::string(kCaseStoreRotateBytes, 'x'));
  append_case_record(dir.path(), Json{{"n", 1}});
  EXPECT_FALSE(dir.exists("cases.old.jsonl"));  // exactly 5 MiB: appended to
  // The added 8 bytes are the 7 of {"n":1} and the line break.
  EXPECT_EQ(dir.read("cases.jsonl").size(), kCaseStoreRotateBytes + 8);
  append_case_record(dir.path(), Json{{"n", 2}});
  EXPECT_EQ(dir.read("cases.old.jsonl").size(), kCaseStoreRotateBytes + 8);
  EXPECT_EQ(dir.read("cases.jsonl"), "{\"n\":2}\n");
}

TEST(CaseStore, AppendFailureIsSilent) {
  fakes::FakePlatform fake;
  TempFolder dir;
  // The append error reaches neither the caller nor the disk: the call returns normally and no
  // file appears.
  fake.files.fail("append", "cases.jsonl");
  append_case_record(dir.path(), Json{{"n", 1}});
  EXPECT_FALSE(dir.exists("cases.jsonl"));
}

TEST(RecentCases, LastLinesSkippingBlankAndDamaged) {
  TempFolder dir;
  std::string store;
  for (int i = 1; i <= 40; ++i) store += "{\"n\":" + std::to_string(i) + "}\n";
  store += "  \r\n\xc2\xa0\n";       // blank lines, one of Unicode white space
  store += "{\"n\":41}\r\n";         // CR LF
  store += "{\"n\":\"bad\xff\"}\n";  // not UTF-8: skipped alone
  store += "{\"n\":43} trailing\n";  // not one JSON value
  store += "{\"n\":44}";             // no final line break
  dir.write("cases.jsonl", store);
  auto records = recent_cases(dir.path(), 30);
  // Of 44 non-blank lines the last 30 start at 15. Numbers 15 to 40 fill indexes 0 to 25, 41 is
  // index 26, and 44 is index 27 after the two bad lines. Bad lines use up places in the 30; blank
  // ones do not.
  ASSERT_EQ(records.size(), 28u);  // the last 30 non-blank lines, two of them bad
  EXPECT_EQ(records.front()["n"], 15);
  EXPECT_EQ(records[26]["n"], 41);
  EXPECT_EQ(records.back()["n"], 44);
  EXPECT_TRUE(recent_cases(dir.file("missing"), 30).empty());
}

TEST(CaseFinding, CommonMembersAndTimes) {
  CaseFindingCommon common;
  common.key = "k";
  common.level = "SUSPECT";
  common.score = 5;
  // Times must become whole numbers: NaN turns into 0, and 1e30 is clamped to the largest signed
  // 64-bit value.
  common.first_seen = std::nan("");
  common.observed_at = 1e30;
  EXPECT_EQ(
      dump_json(case_finding_json(common)),
      R"({"categories":[],"first_seen":0,"key":"k","level":"SUSPECT","name":"","observed_at":9223372036854775807,"parent":"","path":"","remotes":[],"score":5,"signals":[]})");
}

TEST(CaseAction, ReasonsAndResponderForm) {
  // The two angle brackets and the line break each become one space, so the length stays the same.
  EXPECT_EQ(dump_json(case_action_json("paused", 3, "bad <thing>\n", 160)),
            R"({"action":"paused","programs":3,"reason":"bad  thing  "})");
  // The count is capped at 64 and the time is rounded to one decimal. The raw string needs its own
  // delimiter because the text contains a parenthesis followed by a quote.
  EXPECT_EQ(
      dump_json(responder_stop_action(70, "shell from web server", 12.34)),
      R"j({"action":"stopped","programs":64,"reason":"shell from web server (ended 12.3 ms after it started)"})j");
  // Zero programs ended means "stop_failed"; without a time there is no suffix, and the reason is
  // cut to 118 characters.
  EXPECT_EQ(dump_json(responder_stop_action(0, std::string(200, 'r'), std::nullopt)),
            R"({"action":"stop_failed","programs":0,"reason":")" + std::string(118, 'r') + "\"}");
}

}  // namespace
}  // namespace brevant
