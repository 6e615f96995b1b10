/*
 * Checks how the service address and the saved credential are accepted, refused, loaded, saved and
 * removed. The address and mode cases work on plain strings, while the rest act on agent.json in a
 * temporary folder of their own, so nothing carries over from one case to the next. A load can end
 * as an error, as a success holding nothing (not enrolled) or as a success holding the JSON, which
 * is why its result is dereferenced twice. Checks that need symbolic links or mode bits skip
 * themselves on machines without them.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/agent.h"
#include "fakes/fake_files.h"
#include "fakes/fake_platform.h"
#include "support/links.h"
#include "support/mode_bits.h"
#include "support/temp_folder.h"

namespace brevant {
namespace {

using testing::TempFolder;

// Sixty-four lowercase hex characters pass both as a token and as a pin; the shorter "ABC" and
// "ab" below do not.
const std::string kToken(64, 'a');

TEST(NormalizeServerAddress, AcceptedAndRefusedForms) {
  const std::string scheme = "The server address must start with https://";
  const std::string only = "Give the server's address only, for example https://fleet.example.com";
  struct Case {
    std::string text;
    std::string result;  // the normalised form, or the error
    bool ok;
  };
  const Case cases[] = {
      {"https://fleet.test/", "https://fleet.test", true},
      {"https://fleet.test:8443///", "https://fleet.test:8443", true},
      {"http://localhost:8080", "http://localhost:8080", true},
      {"http://127.0.0.1", "http://127.0.0.1", true},
      {"http://[::1]:9000", "http://[::1]:9000", true},
      {"http://localhost:", "http://localhost:", true},
      {"https://Fleet.Test", "https://Fleet.Test", true},
      {"https://fleet.test/api", only, false},
      {"https://fleet.test?x", only, false},
      {"https://", only, false},
      {"https://user@fleet.test", only, false},
      {"http://localhost:x1", scheme, false},
      {"http://fleet.test", scheme, false},
      {"http://LOCALHOST", scheme, false},
      {"HTTPS://fleet.test", scheme, false},
      {"ftp://fleet.test", scheme, false},
      {"fleet.test", scheme, false},
  };
  for (const Case& c : cases) {
    auto got = normalize_server_address(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << c.text;
    EXPECT_EQ(got ? *got : got.error(), c.result) << c.text;
  }
}

TEST(ParseMode, ExactWords) {
  EXPECT_EQ(parse_mode(std::string("decide")), "decide");
  EXPECT_EQ(parse_mode(std::string("Decide")), std::nullopt);
  EXPECT_EQ(parse_mode(std::nullopt), std::nullopt);
}

TEST(LoadCredential, NotEnrolledValidAndDamaged) {
  const std::string damaged = "The saved credential is damaged. Enrol again.";
  struct Case {
    std::string content;
    std::string error;  // empty: loads
  };
  // An absent pin and an empty one both load, while a pin of the wrong form is damage. The address
  // is judged before the token: [1,2] has neither and gets the address error.
  const Case cases[] = {
      {R"({"server":"https://fleet.test","token":")" + kToken + "\"}", ""},
      {R"({"server":"https://fleet.test","token":")" + kToken + R"(","pin":""})", ""},
      {R"({"server":"https://fleet.test","token":")" + kToken + R"(","pin":")" + kToken + "\"}",
       ""},
      {R"({"server":"https://fleet.test","token":")" + kToken + R"(","pin":"ab"})", damaged},
      {R"({"server":"https://fleet.test","token":"ABC"})", damaged},
      {R"({"server":"fleet.test","token":")" + kToken + "\"}",
       "The server address must start with https://"},
      {"[1,2]", "The server address must start with https://"},
      {"{not json", damaged},
  };
  for (const Case& c : cases) {
    TempFolder dir;
    dir.write("agent.json", c.content);
    auto got = load_credential(dir.path());
    if (c.error.empty()) {
      ASSERT_TRUE(got && *got) << c.content;
      // The whole parsed file comes back, so an empty pin member is kept and not dropped.
      EXPECT_EQ(**got, *parse_json(c.content));
    } else {
      ASSERT_FALSE(got) << c.content;
      EXPECT_EQ(got.error(), c.error);
    }
  }
  TempFolder dir;
  // A missing file is a success with nothing in it, which a caller can tell apart from a folder in
  // its place, an error.
  EXPECT_EQ(*load_credential(dir.path()), std::nullopt);
  std::filesystem::create_directory(dir.file("agent.json"));  // a folder of that name
  EXPECT_EQ(load_credential(dir.path()).error(), damaged);
}

TEST(LoadCredential, SymbolicLinkCountsAsNotEnrolled) {
  TempFolder dir;
  dir.write("real.json", R"({"server":"https://fleet.test","token":")" + kToken + "\"}");
  if (!testing::make_symlink(dir.file("real.json"), dir.file("agent.json")))
    GTEST_SKIP() << testing::kNoLinksReason;
  // The link's target is a valid credential, so the empty result comes from the link and not from
  // the content.
  EXPECT_EQ(*load_credential(dir.path()), std::nullopt);
}

TEST(LoadCredential, AFileOthersCanUseIsMadeOwnerOnly) {
  if (!testing::has_mode_bits()) GTEST_SKIP() << testing::kNoModeBitsReason;
  namespace fs = std::filesystem;
  const fs::perms owner_only = fs::perms::owner_read | fs::perms::owner_write;
  // The first three modes let someone besides the owner in; the last is already 0600 and has to
  // stay so.
  for (fs::perms found : {fs::perms(0644), fs::perms(0660), fs::perms(0606), owner_only}) {
    TempFolder dir;
    std::string content = R"({"server":"https://fleet.test","token":")" + kToken + "\"}";
    dir.write("agent.json", content);
    fs::permissions(dir.file("agent.json"), found);
    auto got = load_credential(dir.path());
    ASSERT_TRUE(got && *got) << static_cast<int>(found);
    EXPECT_EQ(**got, *parse_json(content));
    EXPECT_EQ(testing::mode_of(dir.file("agent.json")), owner_only) << static_cast<int>(found);
  }
}

// agent.json swapped for a link to another file between the look at it and the change of its
// mode: the file the link points to keeps its mode.
TEST(LoadCredential, ALinkSwappedInLeavesItsTargetsModeAlone) {
  if (!testing::has_mode_bits()) GTEST_SKIP() << testing::kNoModeBitsReason;
  namespace fs = std::filesystem;
  TempFolder dir;
  std::string content = R"({"server":"https://fleet.test","token":")" + kToken + "\"}";
  std::string credential = dir.write("agent.json", content);
  std::string other = dir.write("other.json", content);
  fs::permissions(credential, fs::perms(0644));
  fs::permissions(other, fs::perms(0644));
  fakes::FakeFiles files;
  bool swapped = false;
  files.on_step([&](std::string_view operation, const std::string& path, bool done) {
    // Acting while done is false puts the swap ahead of the mode change; once the change is made
    // it would prove nothing.
    if (operation != "owner_only" || done || path != credential) return;
    fs::remove(credential);
    swapped = testing::make_symlink(other, credential);
  });
  // The native table with its files alone replaced. The scope is declared last, so it ends before
  // the table and the files go away.
  platform::Platform table = platform::native();
  table.files = &files;
  platform::ScopedPlatform scope(table);
  (void)load_credential(dir.path());
  if (!swapped) GTEST_SKIP() << testing::kNoLinksReason;
  EXPECT_EQ(testing::mode_of(other), fs::perms(0644));
}

TEST(SaveCredential, OwnerOnlyAndRemovable) {
  TempFolder dir;
  Json credential = {{"server", "https://fleet.test"}, {"token", kToken}};
  // The state folder does not exist yet, so saving has to create it.
  ASSERT_TRUE(save_credential(dir.file("state"), credential));
  EXPECT_EQ(**load_credential(dir.file("state")), credential);
  if (testing::has_mode_bits()) {
    EXPECT_EQ(testing::mode_of(dir.file("state/agent.json")),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  ASSERT_TRUE(remove_credential(dir.file("state")));
  EXPECT_FALSE(remove_credential(dir.file("state")));
  // The skip comes last, so that saving, loading and removing are still checked on a machine
  // without mode bits.
  if (!testing::has_mode_bits()) GTEST_SKIP() << testing::kNoModeBitsReason;
}

}  // namespace
}  // namespace brevant
