// `run` updating itself while it runs: a copy of the test-key program, a signed site on the
// loopback address, and a new "program" that records how it was started. The machine is not
// enrolled and runs in report mode, so nothing is acted on.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/json.h"
#include "base/random_hex.h"
#include "base/sha256.h"
#include "support/peer.h"
#include "support/run_cli.h"
#include "support/temp_folder.h"
#include "support/update_signing.h"

namespace brevant {
namespace {

using namespace std::chrono_literals;
using testing::Peer;
using testing::peer_answer;
using testing::TempFolder;
namespace fs = std::filesystem;

// Content-Length counts the bytes of the body, line breaks included: for the body "a\nb" it is 3.
std::string answer_of(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The answers stand in the order list, signature, program. The signature covers the exact bytes of
// the list, its last newline included, and the list carries the SHA-256 of the program, so both
// follow from the program's text.
Json update_site(const std::string& program) {
  auto digest = sha256(program);
  std::string hash =
      to_hex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  std::string list = "brevant 1.3.0\n" + hash + "  brevant-windows.exe\n";
  std::string signature = testing::sign_hex(testing::test_update_key_pem(), list) + "\n";
  return Json::array({peer_answer(answer_of(list)), peer_answer(answer_of(signature)),
                      peer_answer(answer_of(program))});
}

// A script that answers the install's test run and otherwise writes its arguments to `log`.
std::string recording_script(const std::string& log) {
  // The version branch exits before anything is logged, so a log with text in it means a real
  // start. Brackets keep the arguments apart: a and "b c" give [a][b c].
  return "#!/bin/sh\nif [ \"$1\" = version ]; then echo 'brevant 1.3.0'; exit 0; fi\n"
         "for a in \"$@\"; do printf '[%s]' \"$a\" >> '" +
         log + "'; done\necho >> '" + log + "'\n";
}

std::string wait_for_file(const TempFolder& dir, const std::string& name) {
  // Polls for about 10 s at most, since the new program may write after the old one has returned.
  // On a timeout the text is empty and the caller's comparison fails.
  for (int i = 0; i < 100 && dir.read(name).empty(); ++i) std::this_thread::sleep_for(100ms);
  return dir.read(name);
}

class RunUpdate : public ::testing::Test {
 protected:
  RunUpdate() {
    fs::create_directories(dir.file("bin"));
    fs::create_directories(dir.file("tools"));
    // The update replaces the program it runs from, so each test works on a copy and the built one
    // stays as it was.
    fs::copy_file(BREVANT_TESTKEY_BINARY, dir.file("bin/brevant"));
  }
  void add_tool(const std::string& name, const std::string& script) {
    dir.write("tools/" + name, script);
    fs::permissions(dir.file("tools/" + name), fs::perms::owner_all);
  }
  testing::CliRun run(const Peer& peer) {
    std::string path = dir.file("tools") + ":" + std::string(getenv("PATH"));
    return testing::run_program(dir.file("bin/brevant"), args,
                                {.env = {{"BREVANT_UPDATE_BASE", peer.url() + "/stable"},
                                         {"BREVANT_UPDATE_AFTER", "0"},
                                         {"PATH", path}}});
  }

  // Must stay declared before `args`, whose initializer asks it for a path.
  TempFolder dir;
  std::vector<std::string> args = {"--state-dir", dir.file("state"), "run", "--mode", "report"};
};

TEST_F(RunUpdate, InstallsStopsAndStartsTheNewProgramWithTheSameArguments) {
  Peer peer(update_site(recording_script(dir.file("restart.log"))));
  auto result = run(peer);
  EXPECT_EQ(result.status, 0);
  EXPECT_NE(result.out.find("brevant: updated itself from 1.2.0 to 1.3.0; starting the new "
                            "version\n"),
            std::string::npos)
      << result.out;
  EXPECT_EQ(wait_for_file(dir, "restart.log"),
            "[--state-dir][" + dir.file("state") + "][run][--mode][report]\n");
}

TEST_F(RunUpdate, RestartsThroughTheTaskWhenItExists) {
  // Succeeds for /Query alone, which tells the agent that the task exists; other uses fail.
  add_tool("schtasks.exe", "#!/bin/sh\n[ \"$1\" = /Query ] && exit 0\nexit 1\n");
  add_tool("cmd.exe", recording_script(dir.file("cmd.log")));
  Peer peer(update_site(recording_script(dir.file("restart.log"))));
  auto result = run(peer);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(wait_for_file(dir, "cmd.log"),
            "[/c][ping -n 4 127.0.0.1 >nul & schtasks /Run /TN brevant]\n");
  // The new program must not also be started directly, or two agents would run.
  EXPECT_EQ(dir.read("restart.log"), "");
}

}  // namespace
}  // namespace brevant
