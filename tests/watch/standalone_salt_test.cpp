/*
 * Checks that settle_salt keeps a valid salt, replaces a missing or invalid one, and gives an
 * error when the state folder can't be read or written. The salt is 64 lower-case hex digits in
 * the "salt" member of standalone.json. Each test reads the file back, because what stays on disk
 * matters as much as the returned value.
 */
#include <gtest/gtest.h>

#include "fakes/fake_platform.h"
#include "support/temp_folder.h"
#include "watch/watch.h"

namespace brevant {
namespace {

using testing::TempFolder;

// The fake random source gives the bytes 0, 1, 2, ...
const std::string kNewSalt = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const std::string kValid = std::string(60, 'a') + "0f9e";

TEST(StandaloneSalt, AMissingDamagedOrInvalidSaltIsReplaced) {
  // Each text breaks one rule, such as upper-case digits, 63 digits where 64 are needed, a 'g' at
  // the end, or a number in place of a text.
  for (std::string text : {std::string("<missing>"), std::string("not json"), std::string("[]"),
                           R"({"salt":")" + std::string(64, 'A') + R"("})",
                           R"({"salt":")" + std::string(63, 'a') + R"("})",
                           R"({"salt":")" + std::string(63, 'a') + R"(g"})",
                           std::string(R"({"salt":7})"), std::string(R"({"other":"x"})")}) {
    // A fresh fake in each round starts the random bytes at 0 again, so one expected salt fits
    // every row.
    fakes::FakePlatform fake;
    TempFolder dir;
    if (text != "<missing>") dir.write("standalone.json", text);
    auto salt = settle_salt(dir.path());
    ASSERT_TRUE(salt) << text;
    EXPECT_EQ(*salt, kNewSalt) << text;
    EXPECT_EQ(dir.read("standalone.json"), R"({"salt":")" + kNewSalt + R"("})") << text;
  }
}

TEST(StandaloneSalt, AValidSaltIsKeptAndTheFileLeftAlone) {
  fakes::FakePlatform fake;
  TempFolder dir;
  // The odd spacing and the extra member would be lost if the file were written anew, so finding
  // the same text shows it was not touched.
  std::string text = "{ \"salt\": \"" + kValid + "\", \"more\": 1 }";
  dir.write("standalone.json", text);
  EXPECT_EQ(settle_salt(dir.path()), kValid);
  EXPECT_EQ(dir.read("standalone.json"), text);
}

TEST(StandaloneSalt, AFileThatCannotBeReadOrWrittenStopsTheRun) {
  fakes::FakePlatform fake;
  TempFolder dir;
  dir.write("standalone.json", R"({"salt":")" + kValid + R"("})");
  // A file that is there but can't be read must not count as missing, or a new salt would replace
  // the valid one.
  fake.files.fail("read", "standalone.json");
  auto unreadable = settle_salt(dir.path());
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), "the state folder " + dir.path() + " cannot be read.");
  EXPECT_EQ(dir.read("standalone.json"), R"({"salt":")" + kValid + R"("})");

  fake.files.clear_failures();
  TempFolder empty;
  // Both steps fail, so the new salt can't reach the disk by a direct write or by a rename.
  fake.files.fail("write", empty.path());
  fake.files.fail("rename", empty.path());
  auto unwritable = settle_salt(empty.path());
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error(), "the state folder " + empty.path() + " cannot be written.");
}

}  // namespace
}  // namespace brevant
