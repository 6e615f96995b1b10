#include <gtest/gtest.h>

#include <filesystem>

#include "base/random_hex.h"
#include "base/sha256.h"
#include "fakes/fake_basics.h"
#include "fakes/fake_files.h"
#include "support/peer.h"
#include "support/temp_folder.h"
#include "support/update_signing.h"
#include "update/update.h"

namespace brevant {
namespace {

namespace fs = std::filesystem;
using testing::Peer;
using testing::peer_answer;

std::string answer_of(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The real machine, but with files that can fail and a program path in a test folder.
TEST(ApplyUpdate, FailedSwapsKeepAWayBack) {
  const std::string fresh = "#!/bin/sh\necho brevant 1.3.0\n";
  auto digest = sha256(fresh);
  std::string hash =
      to_hex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  std::string list = "brevant 1.3.0\n" + hash + "  brevant-windows.exe\n";
  std::string signature = testing::sign_hex(testing::test_update_key_pem(), list);
  Json site = {peer_answer(answer_of(list)), peer_answer(answer_of(signature)),
               peer_answer(answer_of(fresh))};
  Peer peer(Json::array({site[0], site[1], site[2], site[0], site[1], site[2]}));

  struct Case {
    std::string failing;  // renames to a path holding this fail
    std::string text;     // "{old}" stands for the old file's path
    std::vector<std::string> left;
  };
  const Case cases[] = {
      {"brevant-old.exe",
       "the program file could not be moved aside: injected failure",
       {"brevant-new.exe", "brevant.exe"}},
      {"/brevant.exe",
       "the program file could not be replaced: injected failure; the previous version is at {old}",
       {"brevant-new.exe", "brevant-old.exe"}},
  };
  for (const Case& c : cases) {
    testing::TempFolder dir;
    std::string program = dir.write("brevant.exe", "#!/bin/sh\necho brevant 1.2.0\n");
    fs::permissions(program, fs::perms::owner_all);
    fakes::FakeFiles files;
    fakes::FakeSystem system;
    system.path = program;
    files.fail("rename", c.failing);
    platform::Platform table = platform::native();
    table.files = &files;
    table.system = &system;
    platform::ScopedPlatform scope(table);

    UpdateOutcome outcome = apply_update(peer.url());
    ASSERT_TRUE(std::holds_alternative<UpdateFailed>(outcome));
    std::string text = c.text;
    if (auto at = text.find("{old}"); at != std::string::npos) {
      text.replace(at, 5, dir.file("brevant-old.exe"));
    }
    EXPECT_EQ(std::get<UpdateFailed>(outcome).text, text);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      left.push_back(e.path().filename().string());
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.left);
    EXPECT_EQ(dir.read("brevant-new.exe"), fresh);
    EXPECT_NE(fs::status(dir.file("brevant-new.exe")).permissions() & fs::perms::owner_exec,
              fs::perms::none);
  }
}

}  // namespace
}  // namespace brevant
