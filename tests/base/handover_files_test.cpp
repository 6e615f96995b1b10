/*
 * Checks the JSON files through which decisions about cases are handed over: trusted.json,
 * decisions.json and confirmed.json. trust_case updates the first two and confirm_case the third;
 * each reads the array already there, adds to it and writes it back. The tests prepare the files
 * in a temporary folder and compare their exact text, including after damaged content and failed
 * writes.
 */
#include "base/handover_files.h"

#include <gtest/gtest.h>

#include "fakes/fake_platform.h"
#include "support/temp_folder.h"

namespace brevant {
namespace {

using testing::TempFolder;

// Both ids have the required form of 32 lower-case hex digits, and kA sorts before kB, which the
// order checks rely on.
const std::string kA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

// Zero padding makes text order equal number order, so id_of(2) sorts before id_of(5000).
std::string id_of(int n) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%032x", n);
  return buffer;
}

TEST(TrustCase, TrustStopAndRelease) {
  TempFolder dir;
  ASSERT_TRUE(trust_case(dir.path(), kB, "trust"));
  // Trusting twice leaves one entry in trusted.json but two in decisions.json, which is a list of
  // events in call order. The word "trust" is recorded there as "release".
  ASSERT_TRUE(trust_case(dir.path(), kB, "trust"));
  ASSERT_TRUE(trust_case(dir.path(), kA, "stop"));
  ASSERT_TRUE(trust_case(dir.path(), kA, "release"));
  EXPECT_EQ(dir.read("trusted.json"), "[\"" + kB + "\"]");
  EXPECT_EQ(dir.read("decisions.json"), R"([{"action":"release","key":")" + kB +
                                            R"("},{"action":"release","key":")" + kB +
                                            R"("},{"action":"stop","key":")" + kA +
                                            R"("},{"action":"release","key":")" + kA + "\"}]");
}

TEST(TrustCase, DamagedFilesAreRewrittenWithTheNewEntry) {
  TempFolder dir;
  dir.write("decisions.json", R"({"action":"stop"})");
  // Here the valid id survives and only the 7 is dropped, while an object in place of the
  // decisions array is replaced entirely.
  dir.write("trusted.json", "[\"" + kB + "\", 7]");
  ASSERT_TRUE(trust_case(dir.path(), kA, "trust"));
  EXPECT_EQ(dir.read("trusted.json"), "[\"" + kA + "\",\"" + kB + "\"]");
  EXPECT_EQ(dir.read("decisions.json"), R"([{"action":"release","key":")" + kA + "\"}]");
}

TEST(TrustCase, ErrorsWriteNothing) {
  TempFolder dir;
  const std::string message = "Give the case id shown by `cases` (32 characters).";
  // Upper-case hex is refused, and so is the id of 33 characters below.
  EXPECT_EQ(trust_case(dir.path(), "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "trust").error(), message);
  EXPECT_EQ(confirm_case(dir.path(), kA + "0").error(), message);
  fakes::FakePlatform fake;
  // The failure is set on the rename, the step that puts the new content under its final name.
  fake.files.fail("rename", "trusted.json", "disk full");
  EXPECT_EQ(trust_case(dir.path(), kA, "trust").error(), "disk full");
  EXPECT_FALSE(dir.exists("decisions.json"));  // a failed trusted.json leaves decisions alone
  EXPECT_FALSE(dir.exists("trusted.json"));
  // A plain file stands where a folder is needed, so the state folder cannot be created.
  dir.write("file", "x");
  EXPECT_FALSE(trust_case(dir.file("file/state"), kA, "stop"));
}

TEST(TrustCase, CreatesTheStateFolder) {
  TempFolder dir;
  ASSERT_TRUE(trust_case(dir.file("new/state"), kA, "stop"));
  EXPECT_TRUE(dir.exists("new/state/decisions.json"));
}

TEST(ConfirmCase, SortedCappedAndDamaged) {
  TempFolder dir;
  dir.write("confirmed.json", "[\"" + kB + "\", 1]");  // one number: the file counts as empty
  ASSERT_TRUE(confirm_case(dir.path(), kA));
  EXPECT_EQ(dir.read("confirmed.json"), "[\"" + kA + "\"]");

  Json many = Json::array();
  for (int i = 1; i <= 2000; ++i) many.push_back(id_of(i));
  dir.write("confirmed.json", dump_json(many));
  // With 2001 entries the smallest goes, and that is the new one, so the file stays as it was.
  ASSERT_TRUE(confirm_case(dir.path(), id_of(0)));  // smaller than all: dropped at once
  EXPECT_EQ(dir.read("confirmed.json"), dump_json(many));
  ASSERT_TRUE(confirm_case(dir.path(), id_of(5000)));
  auto stored = *parse_json(dir.read("confirmed.json"));
  ASSERT_EQ(stored.size(), 2000u);
  // Adding 5000 pushes out the smallest id, 1, which leaves 2 in front.
  EXPECT_EQ(stored.front(), id_of(2));
  EXPECT_EQ(stored.back(), id_of(5000));
}

TEST(ReadJsonArray, AnythingButAnArrayIsEmpty) {
  TempFolder dir;
  EXPECT_TRUE(read_json_array(dir.file("missing")).empty());
  EXPECT_TRUE(read_json_array(dir.write("x", "{}")).empty());
  EXPECT_TRUE(read_json_array(dir.write("y", "[1,")).empty());
  // Elements of mixed kinds are all returned; what counts as valid is decided elsewhere.
  EXPECT_EQ(read_json_array(dir.write("z", "[1,\"a\"]")).size(), 2u);
}

}  // namespace
}  // namespace brevant
