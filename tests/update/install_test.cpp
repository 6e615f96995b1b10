#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "base/random_hex.h"
#include "base/sha256.h"
#include "fakes/fake_basics.h"
#include "fakes/fake_files.h"
#include "support/peer.h"
#include "support/run_cli.h"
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

// The signed list offering the program as 1.3.0, and the program, as the peer serves them.
Json site_offering(const std::string& program) {
  auto digest = sha256(program);
  std::string hash =
      to_hex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  std::string list = "brevant 1.3.0\n" + hash + "  brevant-windows.exe\n";
  std::string signature = testing::sign_hex(testing::test_update_key_pem(), list);
  return Json::array({peer_answer(answer_of(list)), peer_answer(answer_of(signature)),
                      peer_answer(answer_of(program))});
}

std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The real machine, with files that can fail and the running program at `program`.
class InstallPlatform {
 public:
  explicit InstallPlatform(const std::string& program) : table_(platform::native()) {
    system.path = program;
    table_.files = &files;
    table_.system = &system;
    scope_.emplace(table_);
  }
  fakes::FakeFiles files;
  fakes::FakeSystem system;

 private:
  platform::Platform table_;
  std::optional<platform::ScopedPlatform> scope_;
};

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

  struct Case {
    bool moves_aside;     // the running file is moved aside (Windows), else linked (Linux)
    std::string failing;  // renames to a path holding this fail
    std::string text;     // "{old}" stands for the old file's path
    std::vector<std::string> left;
  };
  const Case cases[] = {
      {true,
       "brevant-old.exe",
       "the program file could not be moved aside: injected failure",
       {"brevant-new.exe", "brevant.exe", "brevant.exe.lock"}},
      {true,
       "/brevant.exe",
       "the program file could not be replaced: injected failure; the previous version is at {old}",
       {"brevant-new.exe", "brevant-old.exe", "brevant.exe.lock"}},
      {false,
       "brevant-old.exe",
       "the program file could not be moved aside: injected failure",
       {"brevant-new.exe", "brevant.exe", "brevant.exe.lock"}},
      // The running version never left the program path: nothing is moved back.
      {false,
       "/brevant.exe",
       "the program file could not be replaced: injected failure",
       {"brevant-new.exe", "brevant-old.exe", "brevant.exe", "brevant.exe.lock"}},
  };
  for (const Case& c : cases) {
    Peer peer(site);
    testing::TempFolder dir;
    const std::string running = "#!/bin/sh\necho brevant 1.2.0\n";
    std::string program = dir.write("brevant.exe", running);
    fs::permissions(program, fs::perms::owner_all);
    fakes::FakeFiles files;
    fakes::FakeSystem system;
    system.path = program;
    files.moves_program_aside = c.moves_aside;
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
    if (dir.exists("brevant.exe")) {
      EXPECT_EQ(dir.read("brevant.exe"), running);
    }
    EXPECT_EQ(dir.read("brevant-new.exe"), fresh);
    EXPECT_NE(fs::status(dir.file("brevant-new.exe")).permissions() & fs::perms::owner_exec,
              fs::perms::none);
  }
}

// A new file that could not be written whole (or made runnable) is taken away again: a full
// disk is not left full for the agent's own state and the rest of the machine. Without the
// machine's install lock nothing is written.
TEST(ApplyUpdate, InjectedFailuresLeaveNothingBehind) {
  struct Case {
    std::string operation, path_part;
    std::string text;  // "{program}" stands for the program's path
    std::size_t requests;
    std::vector<std::string> left;
  };
  const Case cases[] = {
      {"permissions",
       "brevant.new",
       "the new program file could not be written: injected failure",
       3,
       {"brevant", "brevant.lock"}},
      {"lock",
       "brevant.lock",
       "the install lock {program}.lock could not be taken: injected failure",
       3,
       {"brevant"}},
  };
  for (const Case& c : cases) {
    Peer peer(site_offering("#!/bin/sh\necho brevant 1.3.0\n"));
    testing::TempFolder dir;
    std::string program = dir.write("brevant", "#!/bin/sh\necho brevant 1.2.0\n");
    InstallPlatform machine(program);
    machine.files.fail(c.operation, c.path_part);
    UpdateOutcome outcome = apply_update(peer.url());
    ASSERT_TRUE(std::holds_alternative<UpdateFailed>(outcome)) << c.operation;
    std::string text = c.text;
    if (auto at = text.find("{program}"); at != std::string::npos) text.replace(at, 9, program);
    EXPECT_EQ(std::get<UpdateFailed>(outcome).text, text);
    EXPECT_EQ(peer.requests().size(), c.requests) << c.operation;
    EXPECT_EQ(names_in(dir.path()), c.left) << c.operation;
  }
}

// A file system of 1 MiB: a 2 MiB program fills it part way and the write fails.
TEST(ApplyUpdate, AFullDiskKeepsNoPartOfTheNewFile) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  testing::TempFolder dir;
  std::string small = dir.file("small");
  fs::create_directories(small);
  if (mount("brevant-test", small.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "no tmpfs could be mounted here";
  }
  struct Unmount {
    std::string at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{small};
  const std::string fresh = "#!/bin/sh\necho brevant 1.3.0\n" + std::string(2 << 20, '#');
  Peer peer(site_offering(fresh));
  std::string program = small + "/brevant";
  { std::ofstream(program) << "#!/bin/sh\necho brevant 1.2.0\n"; }
  InstallPlatform machine(program);
  UpdateOutcome outcome = apply_update(peer.url());
  ASSERT_TRUE(std::holds_alternative<UpdateFailed>(outcome));
  EXPECT_TRUE(std::get<UpdateFailed>(outcome).text.starts_with(
      "the new program file could not be written: No space left on device"))
      << std::get<UpdateFailed>(outcome).text;
  EXPECT_EQ(names_in(small), (std::vector<std::string>{"brevant", "brevant.lock"}));
}

// An install that has to wait for another one looks at the program file again before it moves
// anything. Another install that finished meanwhile has put the running version at the old
// file's name, where moving the program file aside would delete it.
TEST(ApplyUpdate, AnInstallThatWaitedLeavesWhatAnotherInstalled) {
  const std::string fresh = "#!/bin/sh\necho brevant 1.3.0\n";
  const std::string running = "#!/bin/sh\necho brevant 1.2.0\n";
  struct Case {
    std::string meanwhile;  // what the other install put in place; empty: nothing happened
    std::string outcome;    // "installed", or the failure's text
    std::string program_after;
  };
  const Case cases[] = {
      {"", "installed", fresh},
      {"#!/bin/sh\necho brevant 1.4.0\n",
       "another update changed the program file meanwhile: nothing was installed",
       "#!/bin/sh\necho brevant 1.4.0\n"},
      {fresh, "installed", fresh},
  };
  for (const Case& c : cases) {
    Peer peer(site_offering(fresh));
    testing::TempFolder dir;
    std::string program = dir.write("brevant", running);
    fs::permissions(program, fs::perms::owner_all);
    InstallPlatform machine(program);
    auto other = platform::files().lock_file(install_lock_path(program));
    ASSERT_TRUE(other) << other.error();
    auto install = std::async(std::launch::async, [&] { return apply_update(peer.url()); });
    EXPECT_EQ(install.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
    if (!c.meanwhile.empty()) {
      // The other install: the running version aside, its own in place.
      fs::rename(program, dir.file("brevant.old"));
      dir.write("brevant.new", c.meanwhile);
      fs::permissions(dir.file("brevant.new"), fs::perms::owner_all);
      fs::rename(dir.file("brevant.new"), program);
    }
    other->reset();
    UpdateOutcome outcome = install.get();
    const auto* failure = std::get_if<UpdateFailed>(&outcome);
    EXPECT_EQ(failure                                      ? failure->text
              : std::holds_alternative<Installed>(outcome) ? "installed"
                                                           : "",
              c.outcome)
        << c.meanwhile;
    EXPECT_EQ(dir.read("brevant"), c.program_after) << c.meanwhile;
    EXPECT_EQ(dir.read("brevant.old"), running) << c.meanwhile;  // never lost
    EXPECT_FALSE(dir.exists("brevant.new")) << c.meanwhile;
  }
}

// What an install came to, as one text.
std::string text_of(const UpdateOutcome& outcome) {
  if (const auto* failure = std::get_if<UpdateFailed>(&outcome)) return failure->text;
  return std::holds_alternative<Installed>(outcome) ? "installed" : "nothing newer";
}

// Stands for a kill: the install ends at a step and goes no further.
struct Killed {};

// Wherever a kill ends an install, the program path holds a whole program that runs, and the
// next update completes, keeping the version that was running at the old file's name.
TEST(ApplyUpdate, AKillAtAnyStepLeavesARunnableProgram) {
  const std::string fresh = "#!/bin/sh\necho brevant 1.3.0\n";
  const std::string running = "#!/bin/sh\necho brevant 1.2.0\n";
  Json site = site_offering(fresh);
  int kills = 0;
  for (int kill_at = 0;; ++kill_at) {
    Peer peer(Json::array({site[0], site[1], site[2], site[0], site[1], site[2]}));
    testing::TempFolder dir;
    std::string program = dir.write("brevant", running);
    fs::permissions(program, fs::perms::owner_all);
    dir.write("brevant.old", "left by an earlier update");
    InstallPlatform machine(program);
    int steps = 0;
    std::string step;
    machine.files.on_step([&](std::string_view operation, const std::string& path, bool done) {
      if (steps++ != kill_at) return;
      step = std::string(operation) + (done ? " done: " : " begun: ") + path;
      throw Killed{};
    });
    try {
      (void)apply_update(peer.url());
      break;  // the install ran through: every step has been tried
    } catch (const Killed&) {
      ++kills;
    }
    machine.files.on_step(nullptr);
    SCOPED_TRACE(step);
    std::string answer = testing::run_program(program, {"version"}).out;
    EXPECT_TRUE(answer == "brevant 1.2.0\n" || answer == "brevant 1.3.0\n") << answer;
    EXPECT_EQ(text_of(apply_update(peer.url())), "installed");
    EXPECT_EQ(dir.read("brevant"), fresh);
    EXPECT_EQ(dir.read("brevant.old"), running);
    EXPECT_FALSE(dir.exists("brevant.new"));
  }
  // Removing, writing and making runnable the new file; removing, keeping and replacing the
  // program files: each begun and done.
  EXPECT_GE(kills, 11);
}

// An install that finds the lock held waits 30 seconds for it, then gives up with the program
// file untouched, rather than waiting for ever.
TEST(ApplyUpdate, ABusyInstallLockIsWaitedForThirtySeconds) {
  Peer peer(site_offering("#!/bin/sh\necho brevant 1.3.0\n"));
  testing::TempFolder dir;
  const std::string running = "#!/bin/sh\necho brevant 1.2.0\n";
  std::string program = dir.write("brevant", running);
  fakes::FakeFiles files;
  fakes::FakeSystem system;
  fakes::FakeClock clock;
  system.path = program;
  platform::Platform table = platform::native();
  table.files = &files;
  table.system = &system;
  table.clock = &clock;
  platform::ScopedPlatform scope(table);
  auto other = platform::files().lock_file(install_lock_path(program));
  ASSERT_TRUE(other) << other.error();
  const auto start = clock.monotonic_now();
  auto install = std::async(std::launch::async, [&] { return apply_update(peer.url()); });
  bool ended = install.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  other->reset();  // lets an install that would wait for ever go on
  UpdateOutcome outcome = install.get();
  EXPECT_TRUE(ended);
  EXPECT_EQ(text_of(outcome), kInstallBusy);
  auto waited = clock.monotonic_now() - start;
  EXPECT_GE(waited, std::chrono::seconds(30));
  EXPECT_LT(waited, std::chrono::seconds(31));
  EXPECT_EQ(peer.requests().size(), 3u);  // downloaded before it waited
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"brevant", "brevant.lock"}));
  EXPECT_EQ(dir.read("brevant"), running);
}

// The install lock must be the agent's own: a lock file of another user, or one that others may
// write to, could be held for ever by someone else. It is refused with a message, untouched.
TEST(ApplyUpdate, ALockFileOthersControlIsRefused) {
  struct Case {
    uid_t owner;  // 0: the test's own user
    mode_t mode;
    std::string error;
  };
  const Case cases[] = {
      {0, 0620, "can be written by other users"},
      {0, 0602, "can be written by other users"},
      {1234, 0600, "is owned by another user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error + " " + std::to_string(c.mode));
    if (c.owner != 0 && geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
    Peer peer(site_offering("#!/bin/sh\necho brevant 1.3.0\n"));
    testing::TempFolder dir;
    const std::string running = "#!/bin/sh\necho brevant 1.2.0\n";
    std::string program = dir.write("brevant", running);
    std::string lock = dir.write("brevant.lock", "");
    ASSERT_EQ(chmod(lock.c_str(), c.mode), 0);
    if (c.owner != 0) {
      ASSERT_EQ(chown(lock.c_str(), c.owner, c.owner), 0);
    }
    InstallPlatform machine(program);
    EXPECT_EQ(text_of(apply_update(peer.url())),
              "the install lock " + lock + " could not be taken: " + c.error);
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"brevant", "brevant.lock"}));
    EXPECT_EQ(dir.read("brevant"), running);
    struct stat st {};
    ASSERT_EQ(stat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(st.st_uid, c.owner != 0 ? c.owner : geteuid());
  }
}

}  // namespace
}  // namespace brevant
