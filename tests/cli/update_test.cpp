/*
 * Drives the update command as a separate process and checks its messages, its exit status and the
 * files beside the program. A Peer plays the update site and gives out its answers in order, so a
 * test lists one answer per request it expects. update_site() makes the signed list, the signature
 * and the program file, and UpdateFolder holds the copy that gets replaced and points it at the
 * Peer. In these tests status 10 means installed with no task found, and 0 means a check or an
 * install with a task.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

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

using testing::CliOptions;
using testing::Peer;
using testing::peer_answer;
using testing::run_program;
using testing::TempFolder;
namespace fs = std::filesystem;

// The length is that of the body in bytes, so the client knows where it ends without waiting for
// the connection to close.
std::string answer_of(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// to_hex takes characters, so the digest bytes are viewed as such. Its 32 bytes become 64 digits.
std::string sha256_hex(const std::string& bytes) {
  auto digest = sha256(bytes);
  return to_hex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// A signed list for the version and its three files as the peer serves them, in the order the
// program asks for them.
Json update_site(const std::string& version, const std::string& program,
                 const std::string& listed_hash = "") {
  // The list is a line with the version, then the hash, two spaces and the file name. An empty
  // listed_hash means the true hash of the program; a test passes another one to make list and
  // file disagree or to change its letter case.
  std::string list = "brevant " + version + "\n" +
                     (listed_hash.empty() ? sha256_hex(program) : listed_hash) +
                     "  brevant-windows.exe\n";
  // The signature covers the exact bytes of the list, line ends included, so the list must not
  // change after this. The program file is covered through its hash in the list.
  std::string signature = testing::sign_hex(testing::test_update_key_pem(), list) + "\n";
  return Json::array({peer_answer(answer_of(list)), peer_answer(answer_of(signature)),
                      peer_answer(answer_of(program))});
}

// Plays the new program, which the updater runs to see which version it reports. With an empty
// line the script prints nothing and still succeeds.
std::string script_printing(const std::string& line) {
  return "#!/bin/sh\n" + (line.empty() ? std::string() : "echo '" + line + "'\n");
}

// A copy of the test program named "brevant" in a folder of its own, and a folder for a
// recording stand-in of the task scheduler.
class UpdateFolder {
 public:
  // The program sits in a bin folder of its own because the updater puts its .new, .old and .lock
  // files next to it, and names() can then list exactly those. The original bytes are kept to tell
  // later whether the program was replaced or preserved.
  UpdateFolder() {
    fs::create_directories(dir.file("bin"));
    fs::copy_file(BREVANT_TESTKEY_BINARY, program());
    original = dir.read("bin/brevant");
  }
  std::string program() const { return dir.file("bin/brevant"); }
  // Appends the arguments of each call as one line to schtasks.log, so a test can check the calls
  // and their order. /Query and /Run exit with the given statuses and anything else, such as /End,
  // with 0.
  void add_schtasks(int query_status, int run_status) {
    fs::create_directories(dir.file("tools"));
    std::string script = "#!/bin/sh\necho \"$*\" >> " + dir.file("schtasks.log") +
                         "\ncase \"$1\" in /Query) exit " + std::to_string(query_status) +
                         ";; /Run) exit " + std::to_string(run_status) + ";; esac\nexit 0\n";
    dir.write("tools/schtasks.exe", script);
    // Without the execute bit the script could not be started from PATH.
    fs::permissions(dir.file("tools/schtasks.exe"), fs::perms::owner_all);
  }
  testing::CliRun run(const Peer& peer, std::vector<std::string> args) const {
    return run_under(peer, {}, std::move(args));
  }
  // The same, started by the program of `wrapper` (its words, then the program and arguments).
  testing::CliRun run_under(const Peer& peer, std::vector<std::string> wrapper,
                            std::vector<std::string> args) const {
    // Both inserts go to the front, so the later one ends up first: wrapper words, program,
    // --state-dir, its folder, update, then the test's own arguments.
    args.insert(args.begin(), {program(), "--state-dir", dir.file("state"), "update"});
    args.insert(args.begin(), wrapper.begin(), wrapper.end());
    // The first word is copied before it is erased because run_program takes the command apart
    // from its arguments. With an empty wrapper it is the program itself.
    std::string first = args.front();
    args.erase(args.begin());
    return run_program(first, args, options(peer));
  }
  testing::CliOptions options(const Peer& peer) const {
    // The tools folder comes first so that the recording script is found before any real one. A
    // test that does not call add_schtasks() has no such folder, and the lookup passes over it.
    // PATH must be set where the tests run.
    std::string path = dir.file("tools") + ":" + std::string(getenv("PATH"));
    return {.env = {{"BREVANT_UPDATE_BASE", peer.url() + "/stable"}, {"PATH", path}}};
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir.file("bin"))) {
      out.push_back(e.path().filename().string());
    }
    // A directory is listed in no particular order, so sorting is what lets tests compare the
    // whole list.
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
  // A check asks for the list and its signature but not for the program, so two answers per run
  // are enough. The first run sees its own version 1.2.0 and the second a newer one.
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
  // A check leaves nothing behind, not even the lock file that an install makes.
  EXPECT_EQ(folder.names(), std::vector<std::string>{"brevant"});
}

TEST(UpdateCommand, InstallsWithoutTheTask) {
  const std::string fresh = script_printing("brevant 1.3.0");
  UpdateFolder folder;
  {
    // Both names are taken before the update starts. The left-over .new must not get in the way,
    // and .old must end up with the version that was running, not the older one.
    folder.dir.write("bin/brevant.new", "left over");
    folder.dir.write("bin/brevant.old", "older");
    Peer peer(update_site("1.3.0", fresh));
    auto run = folder.run(peer, {});
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, "brevant 1.3.0 is installed (this was 1.2.0).\n");
    // Nothing was restarted here, and the status says so: with a task the same install ends with
    // 0.
    EXPECT_EQ(run.status, 10);
    EXPECT_EQ(folder.names(), (std::vector<std::string>{"brevant", "brevant.lock", "brevant.old"}));
    EXPECT_EQ(folder.dir.read("bin/brevant"), fresh);
    EXPECT_EQ(folder.dir.read("bin/brevant.old"), folder.original);
    // The download brings bytes and no permissions, so the updater has to make the new file
    // executable itself.
    EXPECT_TRUE((fs::status(folder.program()).permissions() & fs::perms::owner_exec) !=
                fs::perms::none);
    ASSERT_EQ(peer.requests().size(), 3u);
    EXPECT_TRUE(peer.requests()[2].starts_with("GET /stable/brevant-windows.exe HTTP/1.1\r\n"));
  }
}

TEST(UpdateCommand, InstallsAndRestartsTheTask) {
  const std::string fresh = script_printing("brevant 1.3.0");
  Json site = update_site("1.3.0", fresh);
  // One Peer serves both rounds of the loop, so the three answers are listed twice.
  Peer peer(Json::array({site[0], site[1], site[2], site[0], site[1], site[2]}));
  // The restart works in the first round and fails in the second. The program is installed either
  // way, so the status stays 0 and just the second line of the output differs.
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
    // The order matters: the task is looked up first, the running agent is ended, and the start
    // comes last so that it picks up the new file.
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
  // Signature and hash are right in these cases, so the trial run decides. It must report the
  // listed version and also exit with 0: the programs print another version, print nothing, or
  // print the right one and exit with 3.
  const Case cases[] = {
      {script_printing("brevant 1.4.0"), "", not_run},
      {script_printing(""), "", not_run},
      {"#!/bin/sh\necho brevant 1.3.0\nexit 3\n", "", not_run},
  };
  // The answers of the cases are joined in order, three for each, and the loop below uses them up
  // in that same order. A case that made fewer requests would shift the answers of the next one.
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
    // The tried file is gone again and no .old was made. The lock file stays, which shows that
    // this refusal came after the lock was taken.
    EXPECT_EQ(folder.names(), (std::vector<std::string>{"brevant", "brevant.lock"}));
    EXPECT_EQ(folder.dir.read("bin/brevant"), folder.original);
  }
}

TEST(UpdateCommand, ListedHashDecides) {
  // A hash that differs refuses the file; an upper-case hash names the same file.
  UpdateFolder refused;
  // The given hash has the right length and form but is not that of the program, so the comparison
  // has to refuse it.
  Peer peer(update_site("1.3.0", script_printing("brevant 1.3.0"), std::string(64, '0')));
  auto run = refused.run(peer, {});
  EXPECT_EQ(run.err,
            "brevant: the downloaded program file does not match the signed list: nothing was "
            "installed\n");
  EXPECT_EQ(run.status, 1);
  // No lock file either: the hash is compared before the install lock is taken.
  EXPECT_EQ(refused.names(), std::vector<std::string>{"brevant"});
  UpdateFolder folder;
  std::string fresh = script_printing("brevant 1.3.0");
  std::string upper = sha256_hex(fresh);
  // toupper is defined for values of unsigned char, hence the inner cast.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  Peer upper_peer(update_site("1.3.0", fresh, upper));
  EXPECT_EQ(folder.run(upper_peer, {}).status, 10);
}

TEST(UpdateCommand, ShippedProgramRefusesTheTestKey) {
  // The list is well signed, but with the test key, which a build other than
  // BREVANT_TESTKEY_BINARY must not accept.
  Peer peer(update_site("1.3.0", "x"));
  TempFolder dir;
  auto run = testing::run_cli({"--state-dir", dir.file("state"), "update", "--check"},
                              {.env = {{"BREVANT_UPDATE_BASE", peer.url()}}});
  EXPECT_EQ(run.err,
            "brevant: the update list is not signed by this project: nothing was installed\n");
  EXPECT_EQ(run.status, 1);
}

// Another process holds the install lock: `update` gives up after about 30 seconds (bounded
// here by a minute) with nothing installed.
TEST(UpdateCommand, ABusyInstallLockEndsTheUpdateAfterThirtySeconds) {
  UpdateFolder folder;
  // An flock belongs to the open file, so holding it here shuts out the child process. O_CLOEXEC
  // keeps the child from inheriting the descriptor, which would share the lock.
  int held = open(folder.dir.file("bin/brevant.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  Peer peer(update_site("1.3.0", script_printing("brevant 1.3.0")));
  const auto start = std::chrono::steady_clock::now();
  // The wrapper bounds the wait: an update that never gave up would be killed after 60 seconds and
  // fail the checks below.
  auto run = folder.run_under(peer, {"timeout", "-s", "KILL", "60"}, {});
  const auto took = std::chrono::steady_clock::now() - start;
  close(held);
  EXPECT_EQ(run.err, "brevant: another install is running: nothing was installed\n");
  EXPECT_EQ(run.status, 1);
  // The lower bound shows that it really waited for the lock, and the upper one leaves 15 seconds
  // for a slow machine.
  EXPECT_GE(took, std::chrono::seconds(30));
  EXPECT_LT(took, std::chrono::seconds(45));
  EXPECT_EQ(folder.names(), (std::vector<std::string>{"brevant", "brevant.lock"}));
  EXPECT_TRUE(folder.dir.read("bin/brevant") == folder.original);  // compared whole: a program
}

// An install whose update site sends slowly holds no lock while it downloads: another `update`
// installs meanwhile, and the slow one then finds the program file changed.
TEST(UpdateCommand, ASlowSiteHoldsUpNoOtherInstall) {
  UpdateFolder folder;
  Json slow_site = update_site("1.3.0", script_printing("brevant 1.3.0"));
  // Just the third answer is slow. The list and the signature arrive at once, so the delay falls
  // wholly into the program download.
  slow_site[2]["trickle"] = 0.15;  // about 10 seconds for the program file
  Peer slow(slow_site);
  const std::string newer = script_printing("brevant 1.4.0");
  Peer fast(update_site("1.4.0", newer));
  // Started without waiting for its end, so that the second update can run beside it.
  testing::SpawnedProgram waiting =
      testing::spawn_program(folder.program(), {"--state-dir", folder.dir.file("state"), "update"},
                             folder.options(slow), false);
  // Waits up to 10 seconds, in 200 steps of 50 ms, for the third request. By then the slow update
  // has read its list and has begun on the program file.
  for (int i = 0; i < 200 && slow.requests().size() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(slow.requests().size(), 3u) << "the slow download did not begin";
  auto quick = folder.run(fast, {});
  int status = 0;
  // With WNOHANG, waitpid gives 0 while the child still runs, which proves that the quick install
  // finished first. If the child has already ended, this call collects it and the second one must
  // not be made.
  bool slow_still_downloading = waitpid(waiting.pid, &status, WNOHANG) == 0;
  if (slow_still_downloading) waitpid(waiting.pid, &status, 0);
  std::string error;
  char buffer[512];
  // The child has ended, so reading goes on until the end of the pipe and cannot wait for more
  // text.
  for (ssize_t n; (n = read(waiting.error, buffer, sizeof buffer)) > 0;) {
    error.append(buffer, static_cast<std::size_t>(n));
  }
  close(waiting.output);
  close(waiting.error);
  EXPECT_EQ(quick.err, "");
  EXPECT_EQ(quick.status, 10);
  EXPECT_TRUE(slow_still_downloading);
  EXPECT_EQ(error,
            "brevant: another update changed the program file meanwhile: nothing was installed\n");
  // The quick install's 1.4.0 is still in place: the slow one did not put its older 1.3.0 over it.
  EXPECT_EQ(folder.dir.read("bin/brevant"), newer);
}

// A real kill of `update` (by strace's fault injection) as it keeps the running version or
// puts the new one in place: the program path still holds a program that runs, and the next
// `update` completes.
TEST(UpdateCommand, AKillWhileSwappingLeavesARunnableProgram) {
  if (run_program("strace", {"-V"}).status != 0) GTEST_SKIP() << "strace is not installed";
  const std::string fresh = script_printing("brevant 1.3.0");
  const std::string trace = "trace=link,linkat,rename,renameat,renameat2";
  struct Case {
    std::string calls;  // the calls whose `when`-th one is killed as it begins
    int when;
  };
  // The cases stop the update at the call that links the running version and at the first and the
  // second rename.
  const Case cases[] = {
      {"link,linkat", 1}, {"rename,renameat,renameat2", 1}, {"rename,renameat,renameat2", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.calls + " " + std::to_string(c.when));
    UpdateFolder folder;
    Json site = update_site("1.3.0", fresh);
    // Three answers are for the killed run and three for the repeat. If the repeat is not needed,
    // the last three stay unused.
    Peer peer(Json::array({site[0], site[1], site[2], site[0], site[1], site[2]}));
    // strace sends the kill as the chosen call begins. For "rename,renameat,renameat2" with 2 that
    // is the second call of this group, whichever of the names it uses.
    std::string inject = "inject=" + c.calls + ":signal=SIGKILL:when=" + std::to_string(c.when);
    (void)folder.run_under(
        peer, {"strace", "-f", "-qq", "-o", "/dev/null", "-e", trace, "-e", inject, "--"}, {});
    // Run directly and without a Peer: whatever stands at the program path must start and give one
    // of the two versions.
    auto answer = run_program(folder.program(), {"version"});
    EXPECT_TRUE(answer.out == "brevant 1.2.0\n" || answer.out == "brevant 1.3.0\n")
        << answer.out << answer.err;
    // The new program is a script that just prints its version and cannot update. The repeat
    // therefore makes sense only while the old program is still in place.
    if (folder.dir.read("bin/brevant") != fresh) {  // not installed before the kill
      auto again = folder.run(peer, {});
      EXPECT_EQ(again.err, "");
      EXPECT_EQ(again.status, 10);
    }
    EXPECT_EQ(folder.dir.read("bin/brevant"), fresh);
    // Holds for both ways: the old version is kept whether the first run or the repeat completed
    // the swap.
    EXPECT_TRUE(folder.dir.read("bin/brevant.old") == folder.original);
    EXPECT_FALSE(folder.dir.exists("bin/brevant.new"));
  }
}

}  // namespace
}  // namespace brevant
