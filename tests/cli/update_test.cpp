#include <gtest/gtest.h>

#include <filesystem>

#include "base/json.h"
#include "base/random_hex.h"
#include "base/sha256.h"
#include "support/peer.h"
#include "support/run_cli.h"
#include "support/temp_folder.h"
#include "support/update_signing.h"

namespace brevant {
namespace {

using testing::CliOptions;
using testing::Peer;
using testing::peer_answer;
using testing::run_program;
using testing::TempFolder;
namespace fs = std::filesystem;

std::string answer_of(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string sha256_hex(const std::string& bytes) {
  auto digest = sha256(bytes);
  return to_hex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// A signed list for the version and its three files as the peer serves them, in the order the
// program asks for them.
Json update_site(const std::string& version, const std::string& program,
                 const std::string& listed_hash = "") {
  std::string list = "brevant " + version + "\n" +
                     (listed_hash.empty() ? sha256_hex(program) : listed_hash) +
                     "  brevant-windows.exe\n";
  std::string signature = testing::sign_hex(testing::test_update_key_pem(), list) + "\n";
  return Json::array({peer_answer(answer_of(list)), peer_answer(answer_of(signature)),
                      peer_answer(answer_of(program))});
}

std::string script_printing(const std::string& line) {
  return "#!/bin/sh\n" + (line.empty() ? std::string() : "echo '" + line + "'\n");
}

// A copy of the test program named "brevant" in a folder of its own, and a folder for a
// recording stand-in of the task scheduler.
class UpdateFolder {
 public:
  UpdateFolder() {
    fs::create_directories(dir.file("bin"));
    fs::copy_file(BREVANT_TESTKEY_BINARY, program());
    original = dir.read("bin/brevant");
  }
  std::string program() const { return dir.file("bin/brevant"); }
  void add_schtasks(int query_status, int run_status) {
    fs::create_directories(dir.file("tools"));
    std::string script = "#!/bin/sh\necho \"$*\" >> " + dir.file("schtasks.log") +
                         "\ncase \"$1\" in /Query) exit " + std::to_string(query_status) +
                         ";; /Run) exit " + std::to_string(run_status) + ";; esac\nexit 0\n";
    dir.write("tools/schtasks.exe", script);
    fs::permissions(dir.file("tools/schtasks.exe"), fs::perms::owner_all);
  }
  testing::CliRun run(const Peer& peer, std::vector<std::string> args) const {
    args.insert(args.begin(), {"--state-dir", dir.file("state"), "update"});
    std::string path = dir.file("tools") + ":" + std::string(getenv("PATH"));
    return run_program(program(), args,
                       {.env = {{"BREVANT_UPDATE_BASE", peer.url() + "/stable"}, {"PATH", path}}});
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir.file("bin"))) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  TempFolder dir;
  std::string original;
};

TEST(UpdateCommand, CheckNewestAndNewer) {
  UpdateFolder folder;
  Json site = update_site("1.2.0", "x");
  Json newer = update_site("1.3.0", "x");
  Peer peer(Json::array({site[0], site[1], newer[0], newer[1]}));
  for (const char* line :
       {"brevant 1.2.0 is the newest version.\n",
        "brevant 1.3.0 is out. This is 1.2.0. Install it with: brevant update\n"}) {
    auto run = folder.run(peer, {"--check"});
    EXPECT_EQ(run.out, line);
    EXPECT_EQ(run.status, 0);
  }
  ASSERT_EQ(peer.requests().size(), 4u);
  EXPECT_TRUE(peer.requests()[0].starts_with("GET /stable/update.txt HTTP/1.1\r\n"));
  EXPECT_TRUE(peer.requests()[1].starts_with("GET /stable/update.txt.sig HTTP/1.1\r\n"));
  EXPECT_EQ(folder.names(), std::vector<std::string>{"brevant"});
}

TEST(UpdateCommand, InstallsWithoutTheTask) {
  const std::string fresh = script_printing("brevant 1.3.0");
  UpdateFolder folder;
  {
    folder.dir.write("bin/brevant.new", "left over");
    folder.dir.write("bin/brevant.old", "older");
    Peer peer(update_site("1.3.0", fresh));
    auto run = folder.run(peer, {});
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, "brevant 1.3.0 is installed (this was 1.2.0).\n");
    EXPECT_EQ(run.status, 10);
    EXPECT_EQ(folder.names(), (std::vector<std::string>{"brevant", "brevant.lock", "brevant.old"}));
    EXPECT_EQ(folder.dir.read("bin/brevant"), fresh);
    EXPECT_EQ(folder.dir.read("bin/brevant.old"), folder.original);
    EXPECT_TRUE((fs::status(folder.program()).permissions() & fs::perms::owner_exec) !=
                fs::perms::none);
    ASSERT_EQ(peer.requests().size(), 3u);
    EXPECT_TRUE(peer.requests()[2].starts_with("GET /stable/brevant-windows.exe HTTP/1.1\r\n"));
  }
}

TEST(UpdateCommand, InstallsAndRestartsTheTask) {
  const std::string fresh = script_printing("brevant 1.3.0");
  Json site = update_site("1.3.0", fresh);
  Peer peer(Json::array({site[0], site[1], site[2], site[0], site[1], site[2]}));
  for (int run_status : {0, 1}) {
    UpdateFolder folder;
    folder.add_schtasks(0, run_status);
    auto run = folder.run(peer, {});
    EXPECT_EQ(run.out, "brevant 1.3.0 is installed (this was 1.2.0).\n" +
                           std::string(run_status == 0
                                           ? "The agent was started again on the new version.\n"
                                           : "Start the agent again to run it: schtasks /Run /TN "
                                             "brevant\n"));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(folder.dir.read("schtasks.log"),
              "/Query /TN brevant\n/End /TN brevant\n/Run /TN brevant\n");
    EXPECT_EQ(folder.dir.read("bin/brevant.old"), folder.original);
  }
}

TEST(UpdateCommand, RefusedInstallsKeepTheProgram) {
  struct Case {
    std::string program;
    std::string listed_hash;
    std::string err;
  };
  const std::string not_run =
      "brevant: the new program file did not run here: the installed one was kept\n";
  const Case cases[] = {
      {script_printing("brevant 1.4.0"), "", not_run},
      {script_printing(""), "", not_run},
      {"#!/bin/sh\necho brevant 1.3.0\nexit 3\n", "", not_run},
  };
  Json answers = Json::array();
  for (const Case& c : cases) {
    for (const Json& answer : update_site("1.3.0", c.program, c.listed_hash)) {
      answers.push_back(answer);
    }
  }
  Peer peer(answers);
  for (const Case& c : cases) {
    UpdateFolder folder;
    auto run = folder.run(peer, {});
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(folder.names(), (std::vector<std::string>{"brevant", "brevant.lock"}));
    EXPECT_EQ(folder.dir.read("bin/brevant"), folder.original);
  }
}

TEST(UpdateCommand, ListedHashDecides) {
  // A hash that differs refuses the file; an upper-case hash names the same file.
  UpdateFolder refused;
  Peer peer(update_site("1.3.0", script_printing("brevant 1.3.0"), std::string(64, '0')));
  auto run = refused.run(peer, {});
  EXPECT_EQ(run.err,
            "brevant: the downloaded program file does not match the signed list: nothing was "
            "installed\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(refused.names(), (std::vector<std::string>{"brevant", "brevant.lock"}));
  UpdateFolder folder;
  std::string fresh = script_printing("brevant 1.3.0");
  std::string upper = sha256_hex(fresh);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  Peer upper_peer(update_site("1.3.0", fresh, upper));
  EXPECT_EQ(folder.run(upper_peer, {}).status, 10);
}

TEST(UpdateCommand, ShippedProgramRefusesTheTestKey) {
  Peer peer(update_site("1.3.0", "x"));
  TempFolder dir;
  auto run = testing::run_cli({"--state-dir", dir.file("state"), "update", "--check"},
                              {.env = {{"BREVANT_UPDATE_BASE", peer.url()}}});
  EXPECT_EQ(run.err,
            "brevant: the update list is not signed by this project: nothing was installed\n");
  EXPECT_EQ(run.status, 1);
}

}  // namespace
}  // namespace brevant
