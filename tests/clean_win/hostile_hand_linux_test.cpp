// Clean-up and restore under a hostile user's hand: a user (uid
// 4242, group 4343) whose files a case quarantined names them, swaps his folders and writes
// through descriptors he kept, and still gets no file swept from quarantine, no folder given away,
// no folder left behind and no set-id bits on bytes that were not quarantined; a name of 249 bytes
// goes across file systems and back where a copy needs a temporary name.
//
// One set-up for all: the system drive and ProgramData in a temporary folder, the user's profile
// sys/Users/bob (his) below the root-owned sys/Users, the state folder beside them.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <tuple>

#include "base/state_files.h"
#include "clean_win/clean_win.h"
#include "fakes/fake_platform.h"
#include "platform/linux/backend.h"
#include "support/owner_of.h"
#include "support/small_file_system.h"
#include "support/temp_folder.h"

namespace brevant {
namespace {

constexpr std::string_view kCase = "0123456789abcdef0123456789abcdef";
constexpr uid_t kUser = 4242;
constexpr gid_t kGroup = 4343;
constexpr int64_t kMinute = 60LL * 10000000;
// A group the user is not in.
constexpr gid_t kOthersGroup = 4300;

using testing::Owner;
using testing::owner_of;

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::size_t entries_in(const std::string& folder) {
  std::error_code error;
  auto it = std::filesystem::directory_iterator(folder, error);
  return error ? 0 : static_cast<std::size_t>(std::distance(it, {}));
}

class HostileHand : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
    fake.environment.set("SystemDrive", root.file("sys"));
    fake.environment.set("ProgramData", root.file("pd"));
    state = root.file("state");
    std::filesystem::create_directories(state);
    ::chmod(state.c_str(), 0700);
    std::filesystem::create_directories(temp());
    ::chmod(root.file("sys").c_str(), 0755);
    ::chmod(root.file("sys/Users").c_str(), 0755);
    for (std::string folder :
         {profile(), profile() + "/AppData", profile() + "/AppData/Local", temp()}) {
      give(folder, 0755);
    }
  }
  void TearDown() override { platform::linux_backend::set_unnamed_files(true); }

  std::string profile() const { return root.file("sys/Users/bob"); }
  // The system drive moved to another file system, and the user's Temp folder made there.
  std::string temp_on(const testing::SmallFileSystem& other) {
    fake.environment.set("SystemDrive", other.file("sys"));
    std::string folder = other.file("sys/Users/bob/AppData/Local/Temp");
    std::filesystem::create_directories(folder);
    return folder;
  }
  std::string local() const { return profile() + "/AppData/Local"; }
  std::string temp() const { return local() + "/Temp"; }
  static void give(const std::string& path, mode_t mode, gid_t group = kGroup) {
    ASSERT_EQ(::chown(path.c_str(), kUser, group), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  }
  // The user's file in his Temp folder.
  std::string his_file(const std::string& name, std::string_view bytes, mode_t mode = 0755,
                       uid_t uid = kUser) {
    std::string path = temp() + "/" + name;
    { std::ofstream(path, std::ios::binary) << bytes; }
    EXPECT_EQ(::chown(path.c_str(), uid, kGroup), 0);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }
  Json quarantine(const std::string& path) {
    auto step = quarantine_file(state, kCase, path, "program file", 10);
    EXPECT_TRUE(step.has_value()) << (step ? "" : step.error().why);
    return step ? *step : Json();
  }
  std::pair<std::size_t, std::size_t> restore() {
    auto counts = restore_cleanup(state, kCase, 20);
    EXPECT_TRUE(counts.has_value()) << counts.error();
    return counts ? std::pair{counts->restored, counts->left}
                  : std::pair<std::size_t, std::size_t>{};
  }
  // A start of the agent two minutes on: every temporary is old enough to be swept.
  void restart() {
    fake.clock.set_filetime(platform::native().clock->filetime_now() + 2 * kMinute);
    sweep_cleanup_leftovers(state);
  }
  // A default access list on a folder that gives the user read, write and run to whatever is made
  // in it (the system's binary form: a version, then tag, permissions and id for each entry).
  static void give_default_access(const std::string& folder) {
    std::string acl;
    auto add = [&acl](uint32_t value, std::size_t bytes) {
      for (std::size_t i = 0; i < bytes; ++i) acl += static_cast<char>((value >> (8 * i)) & 0xff);
    };
    constexpr uint32_t kAny = 0xffffffffu;
    add(2, 4);
    for (auto [tag, perm, id] : {std::tuple{0x01u, 7u, kAny}, {0x02u, 7u, uint32_t{kUser}},
                                 {0x04u, 5u, kAny}, {0x10u, 7u, kAny}, {0x20u, 5u, kAny}}) {
      add(tag, 2);
      add(perm, 2);
      add(id, 4);
    }
    ASSERT_EQ(::setxattr(folder.c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0), 0)
        << folder;
  }
  static bool has_access_list(const std::string& path) {
    return ::getxattr(path.c_str(), "system.posix_acl_access", nullptr, 0) >= 0;
  }
  void write_record(const std::vector<Json>& steps) {
    root.write("state/cleanup/" + std::string(kCase) + ".json",
               dump_json(Json{{"at", 1}, {"steps", steps}}));
  }

  fakes::FakePlatform fake;
  testing::TempFolder root;
  std::string state;
};

// A program file named like a crash's temporary keeps no such name in quarantine,
// so the start-up sweep leaves it, and `restore` after the restart puts it back. A file already
// quarantined under such a name (an older agent's) is named by its record and stays too; a
// temporary the agent's own copy left is still swept.
TEST_F(HostileHand, ATemporaryLookingNameIsQuarantinedAndRestoredAfterARestart) {
  std::string file = his_file("sync.00112233aabb.tmp", "his sync tool");
  Json step = quarantine(file);
  std::string kept = step.value("kept", "");
  std::string kept_name = std::filesystem::path(kept).filename().string();
  EXPECT_FALSE(is_temporary_name(kept_name)) << kept_name;
  EXPECT_EQ(kept_name, "00-sync.00112233aabb_tmp");

  // An older agent's quarantined file of that form, and a leftover of a crash during a copy.
  std::string folder = quarantine_folder(state, kCase);
  std::string old_kept = folder + "/01-sync.aabbccddeeff.tmp";
  { std::ofstream(old_kept) << "an older quarantine"; }
  ASSERT_EQ(::chown(old_kept.c_str(), kUser, kGroup), 0);
  std::string leftover = folder + "/02-tool.exe.0123456789ab.tmp";
  { std::ofstream(leftover) << "half a cop"; }
  Json old_step = step;
  old_step["kept"] = old_kept;
  old_step["where"] = temp() + "/sync.aabbccddeeff.tmp";
  old_step.erase("folder_owner");
  old_step.erase("owner");
  old_step.erase("group");
  old_step.erase("perms");
  write_record({step, old_step});

  restart();
  EXPECT_TRUE(std::filesystem::exists(kept));
  EXPECT_TRUE(std::filesystem::exists(old_kept));
  EXPECT_FALSE(std::filesystem::exists(leftover));

  EXPECT_EQ(restore(), (std::pair<std::size_t, std::size_t>{2, 0}));
  EXPECT_EQ(read_all(file), "his sync tool");
  EXPECT_EQ(read_all(temp() + "/sync.aabbccddeeff.tmp"), "an older quarantine");
}

// Runs `swap` once, at the moment the folder `name` appears in `parent` (made, or moved there),
// ahead of whatever the process does next: the swapper runs at real-time priority on the same
// processor as the test, so it acts between one call of the put-back and the next, as a user's
// process watching his folder could.
class SwapWhenMade {
 public:
  SwapWhenMade(const std::string& parent, std::string name, std::function<void()> swap)
      : name_(std::move(name)), swap_(std::move(swap)) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    ::sched_getaffinity(0, sizeof before_, &before_);
    pinned_ = ::sched_setaffinity(0, sizeof one, &one) == 0;
    watch_ = ::inotify_init1(IN_CLOEXEC);
    ::inotify_add_watch(watch_, parent.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
    std::atomic<bool> started{false};
    thread_ = std::thread([this, one, &started] {
      ::sched_setaffinity(0, sizeof one, &one);
      sched_param priority{};
      priority.sched_priority = 10;
      realtime_ = ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &priority) == 0;
      started = true;
      run();
    });
    while (!started) std::this_thread::yield();
  }
  ~SwapWhenMade() {
    stop_ = true;  // ends a swapper still waiting
    thread_.join();
    ::close(watch_);
    ::sched_setaffinity(0, sizeof before_, &before_);
  }
  bool ready() const { return pinned_ && realtime_ && watch_ >= 0; }
  bool swapped() const { return swapped_; }

 private:
  void run() {
    alignas(inotify_event) char buffer[4096];
    while (!stop_) {
      pollfd ready{watch_, POLLIN, 0};
      if (::poll(&ready, 1, 20) != 1) continue;
      ssize_t got = ::read(watch_, buffer, sizeof buffer);
      if (got <= 0) return;
      for (char* at = buffer; at < buffer + got;) {
        auto* event = reinterpret_cast<inotify_event*>(at);
        at += sizeof(inotify_event) + event->len;
        if (event->len > 0 && name_ == event->name) {
          swap_();
          swapped_ = true;
          return;
        }
      }
    }
  }

  std::string name_;
  std::function<void()> swap_;
  cpu_set_t before_{};
  bool pinned_ = false;
  std::atomic<bool> realtime_{false};
  std::atomic<bool> swapped_{false};
  std::atomic<bool> stop_{false};
  int watch_ = -1;
  std::thread thread_;
};

// The user removed his Temp folder; while `restore` makes it again he renames it
// aside and a root-owned private folder lying in his AppData into its place. That folder keeps
// its owner and mode and receives nothing; the file goes into the folder restore made.
TEST_F(HostileHand, AFolderSwappedInWhileRestoreMakesItIsNotGivenAway) {
  std::string file = his_file("tool.exe", "his tool", 0755);
  quarantine(file);
  std::filesystem::remove_all(temp());
  std::string decoy = local() + "/root-private";
  std::filesystem::create_directories(decoy);
  ASSERT_EQ(::chmod(decoy.c_str(), 0700), 0);

  {
    SwapWhenMade swapper(local(), "Temp", [&] {
      std::filesystem::rename(temp(), local() + "/Temp.aside");
      std::filesystem::rename(decoy, temp());
    });
    if (!swapper.ready()) GTEST_SKIP() << "no real-time priority or processor pinning here";
    restore();
    ASSERT_TRUE(swapper.swapped());
  }
  // What lies at Temp now is the root-owned folder, untouched and empty.
  EXPECT_EQ(owner_of(temp()), (Owner{0, 0, 0700}));
  EXPECT_EQ(entries_in(temp()), 0u);
  // The folder restore made is the user's, like the one above it, and holds his file.
  EXPECT_EQ(owner_of(local() + "/Temp.aside"), (Owner{kUser, kGroup, 0755}));
  EXPECT_EQ(read_all(local() + "/Temp.aside/tool.exe"), "his tool");
  // No scratch folder is left behind.
  for (const auto& entry : std::filesystem::directory_iterator(local())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".brevant-")) << entry.path();
  }
}

// The folder restore makes takes the owner, group and mode of the one above it, a set-group-id
// bit there included.
TEST_F(HostileHand, AFolderMadeAgainBelowASetGroupIdFolderIsLikeIt) {
  std::string file = his_file("tool.exe", "his tool", 0755);
  quarantine(file);
  std::filesystem::remove_all(temp());
  give(local(), 02775);
  EXPECT_EQ(restore(), (std::pair<std::size_t, std::size_t>{1, 0}));
  EXPECT_EQ(owner_of(temp()), (Owner{kUser, kGroup, 02775}));
  EXPECT_EQ(read_all(file), "his tool");
}

// With the user's profile folder removed, the step is refused (the folder it
// would go into is not the user's) and the folders made for it are removed again.
TEST_F(HostileHand, ARefusedStepLeavesNoFolderBehind) {
  std::string file = his_file("tool.exe", "his tool", 0755);
  quarantine(file);
  std::filesystem::remove_all(profile());
  EXPECT_EQ(restore(), (std::pair<std::size_t, std::size_t>{0, 1}));
  EXPECT_FALSE(std::filesystem::exists(profile()));
  EXPECT_EQ(entries_in(root.file("sys/Users")), 0u);
  // A folder that was there before stays, and the step stays for a later restore.
  EXPECT_EQ(entries_in(quarantine_folder(state, kCase)), 1u);
}

// The user's Temp folder lay in a root-owned world-writable folder and is gone. The folder
// restore would make there is root's, like the one above it, so the step is refused; the user
// writes into any folder the moment it appears at that name, yet nothing ever appears there: the
// folder was made out of sight and goes again, with its scratch folder.
TEST_F(HostileHand, AFolderMadeForARefusedStepNeverAppears) {
  std::string file = his_file("tool.exe", "his tool", 0755);
  quarantine(file);
  std::filesystem::remove_all(temp());
  ASSERT_EQ(::chown(local().c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(local().c_str(), 01777), 0);
  {
    SwapWhenMade writer(local(), "Temp", [&] { std::ofstream(temp() + "/his.txt") << "mine"; });
    if (!writer.ready()) GTEST_SKIP() << "no real-time priority or processor pinning here";
    EXPECT_EQ(restore(), (std::pair<std::size_t, std::size_t>{0, 1}));
    EXPECT_FALSE(writer.swapped());
  }
  EXPECT_FALSE(std::filesystem::exists(temp()));
  EXPECT_EQ(entries_in(local()), 0u);
  EXPECT_EQ(entries_in(quarantine_folder(state, kCase)), 1u);
}

// A root-owned set-user-id file of the user's group, quarantined on the same disk,
// is written into by the user through a descriptor he opened before; it comes back without its
// set-id bits. An untouched one comes back with them.
TEST_F(HostileHand, ASetIdFileWrittenInQuarantineComesBackWithoutItsBits) {
  std::string file = his_file("helper", "root's helper", 04775, 0);
  // A descriptor opened while his group may still write the file, kept by his process.
  int his = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(his, 0);
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(go[1]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(kGroup) != 0 || ::setuid(kUser) != 0) _exit(2);
    char c = 0;
    if (::read(go[0], &c, 1) != 1) _exit(3);
    _exit(::pwrite(his, "bob's bytes!", 12, 0) == 12 ? 0 : 4);
  }
  ::close(go[0]);
  ::close(his);

  // While he holds it open for writing its bytes may change under the digest: no bits recorded.
  Json step = quarantine(file);
  EXPECT_FALSE(step.contains("sha256")) << step.dump();
  EXPECT_EQ(step.value("perms", 0), 0775) << step.dump();
  EXPECT_EQ(owner_of(step.value("kept", "")), (Owner{0, kGroup, 0555}));
  ASSERT_EQ(::write(go[1], "w", 1), 1);
  ::close(go[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  EXPECT_EQ(restore(), (std::pair<std::size_t, std::size_t>{1, 0}));
  EXPECT_EQ(read_all(file).substr(0, 12), "bob's bytes!");
  EXPECT_EQ(owner_of(file), (Owner{0, kGroup, 0775}));

  // The same file, untouched in quarantine, gets its bits back.
  std::string second = his_file("helper2", "root's helper", 04775, 0);
  quarantine(second);
  EXPECT_EQ(restore(), (std::pair<std::size_t, std::size_t>{1, 0}));
  EXPECT_EQ(owner_of(second), (Owner{0, kGroup, 04775}));
}

// A set-id file quarantined and put back across file systems (both ways a copy) gets its bits
// back: the copy's own bytes are the ones the digest vouches for.
TEST_F(HostileHand, ASetIdFileCopiedAcrossDisksAndBackKeepsItsBits) {
  testing::SmallFileSystem other(1024 * 1024);
  if (!other.mounted()) GTEST_SKIP() << testing::kNeedsRootToMount;
  std::string folder = temp_on(other);
  std::string file = folder + "/helper";
  { std::ofstream(file) << "root's helper"; }
  ASSERT_EQ(::chown(file.c_str(), 0, kGroup), 0);
  ASSERT_EQ(::chmod(file.c_str(), 04775), 0);
  Json step = quarantine(file);
  EXPECT_TRUE(step.contains("sha256"));
  EXPECT_EQ(restore(), (std::pair<std::size_t, std::size_t>{1, 0}));
  EXPECT_EQ(owner_of(file), (Owner{0, kGroup, 04775}));
  EXPECT_EQ(read_all(file), "root's helper");
}

// A file whose name has 249 bytes, on another file system than the state folder,
// quarantined and put back where copies cannot be unnamed files (O_TMPFILE refused): the
// temporary name is cut to fit 255 bytes, never refused.
TEST_F(HostileHand, ALongNameIsCopiedAcrossDisksWithoutUnnamedFiles) {
  testing::SmallFileSystem other(1024 * 1024);
  if (!other.mounted()) GTEST_SKIP() << testing::kNeedsRootToMount;
  platform::linux_backend::set_unnamed_files(false);
  std::string folder = temp_on(other);
  std::string name = std::string(245, 'n') + ".exe";
  ASSERT_EQ(name.size(), 249u);
  std::string file = folder + "/" + name;
  { std::ofstream(file) << "a long-named tool"; }

  Json step = quarantine(file);
  EXPECT_EQ(read_all(step.value("kept", "")), "a long-named tool");
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(restore(), (std::pair<std::size_t, std::size_t>{1, 0}));
  EXPECT_EQ(read_all(file), "a long-named tool");
  EXPECT_EQ(entries_in(folder), 1u);  // no temporary left beside it
}

// Root's set-user-id tool that only group 4300 may use, quarantined from the user's folder on
// another disk; the user then puts a default access list on his folder that would give him
// everything made there. The copy restore makes takes none of it: it has the recorded owner,
// group and mode and no access list, where a file made there plainly takes one (the control).
TEST_F(HostileHand, ACopyPutBackTakesNoAccessListFromItsFolder) {
  testing::SmallFileSystem other(1024 * 1024);
  if (!other.mounted()) GTEST_SKIP() << testing::kNeedsRootToMount;
  std::string folder = temp_on(other);
  give(folder, 0755);
  std::string file = folder + "/tool";
  { std::ofstream(file) << "root's tool"; }
  ASSERT_EQ(::chown(file.c_str(), 0, kOthersGroup), 0);
  ASSERT_EQ(::chmod(file.c_str(), 04770), 0);
  quarantine(file);

  give_default_access(folder);
  std::string plain = folder + "/plain";
  { std::ofstream(plain) << "made by hand"; }
  ASSERT_TRUE(has_access_list(plain)) << "this file system takes no access lists";
  std::filesystem::remove(plain);

  EXPECT_EQ(restore(), (std::pair<std::size_t, std::size_t>{1, 0}));
  EXPECT_EQ(read_all(file), "root's tool");
  EXPECT_FALSE(has_access_list(file));
  EXPECT_EQ(owner_of(file), (Owner{0, kOthersGroup, 04770}));
}

// The user's process that appends his bytes to a file of his folder the moment anything first
// reads it (inotify), ahead of the reader's next call: it runs at real-time priority on the
// processor the test is pinned to. Being another user, his write takes set-id bits away.
class WriteAtFirstRead {
 public:
  WriteAtFirstRead(const std::string& folder, const std::string& name, std::string bytes) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    ::sched_getaffinity(0, sizeof before_, &before_);
    int ready[2];
    if (::sched_setaffinity(0, sizeof one, &one) != 0 || ::pipe(ready) != 0) return;
    int watch = ::inotify_init1(IN_CLOEXEC);
    if (watch < 0 || ::inotify_add_watch(watch, folder.c_str(), IN_ACCESS) < 0) return;
    const std::string path = folder + "/" + name;  // nothing allocated after the fork
    child_ = ::fork();
    if (child_ == 0) {
      ::close(ready[0]);
      sched_param priority{};
      priority.sched_priority = 10;
      if (::sched_setscheduler(0, SCHED_FIFO, &priority) != 0 || ::setgroups(0, nullptr) != 0 ||
          ::setgid(kGroup) != 0 || ::setuid(kUser) != 0) {
        _exit(2);
      }
      (void)!::write(ready[1], "y", 1);
      _exit(append_when_read(watch, path, name, bytes) ? 0 : 3);
    }
    ::close(ready[1]);
    ::close(watch);
    char c = 0;
    ready_ = child_ > 0 && ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
  }
  ~WriteAtFirstRead() {
    if (child_ > 0 && !wrote_) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
    ::sched_setaffinity(0, sizeof before_, &before_);
  }
  bool ready() const { return ready_; }
  // Waits for the user's write; true when it was made.
  bool wrote() {
    int status = 0;
    wrote_ = child_ > 0 && ::waitpid(child_, &status, 0) == child_;
    return wrote_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  static bool append_when_read(int watch, const std::string& path, const std::string& name,
                               const std::string& bytes) {
    alignas(inotify_event) char buffer[4096];
    while (true) {
      ssize_t got = ::read(watch, buffer, sizeof buffer);
      if (got <= 0) return false;
      for (char* at = buffer; at < buffer + got;) {
        auto* event = reinterpret_cast<inotify_event*>(at);
        at += sizeof(inotify_event) + event->len;
        if (event->len == 0 || name != event->name) continue;
        int file = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        return file >= 0 &&
               ::write(file, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
      }
    }
  }

  pid_t child_ = -1;
  bool ready_ = false;
  bool wrote_ = false;
  cpu_set_t before_{};
};

// Root's set-user-id tool that the user may write but not read (root:his group 04730): he
// appends his bytes the moment the clean-up first reads it for its digest. The bits never come
// back on his bytes, whichever way his write falls; the same tool nobody writes gets them back
// (the control).
TEST_F(HostileHand, ASetIdFileWrittenWhileItIsDigestedNeverGetsItsBitsBack) {
  const std::string original(64 * 1024, 'r');
  std::string file = his_file("tool", original, 04730, 0);
  ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);  // he reaches his folder by its path
  {
    WriteAtFirstRead writer(temp(), "tool", "bob's bytes");
    if (!writer.ready()) GTEST_SKIP() << "no real-time priority or processor pinning here";
    quarantine(file);
    ASSERT_TRUE(writer.wrote());
  }
  EXPECT_EQ(restore(), (std::pair<std::size_t, std::size_t>{1, 0}));
  EXPECT_EQ(read_all(file), original + "bob's bytes");
  EXPECT_EQ(owner_of(file), (Owner{0, kGroup, 0730}));

  std::string untouched = his_file("tool2", original, 04730, 0);
  quarantine(untouched);
  EXPECT_EQ(restore(), (std::pair<std::size_t, std::size_t>{1, 0}));
  EXPECT_EQ(owner_of(untouched), (Owner{0, kGroup, 04730}));
}

// The record's steps of the case.
std::vector<Json> steps_of(const std::string& state) {
  auto record = parse_json(read_all(cleanup_record_path(state, kCase)));
  if (!record || !record->contains("steps")) return {};
  return record->at("steps").get<std::vector<Json>>();
}

// Root's program in the user's Temp is judged; as it moves he renames it aside and puts another
// file in its place: a root file he may write, by a second name he made for it, or a root file of
// one name holding the program's bytes (after the digest of a set-id program). Then he takes the
// name back at once, so the other file cannot go back. Its step says so, carries its own facts,
// reads as "left", and `restore` puts it back as it is: nothing of the program's mode, owner or
// set-id bits. Where he lets the name be (the control), the other file goes back at once and no
// "moved" step names anything.
TEST_F(HostileHand, AFileSwappedInGetsNothingOfTheJudgedProgramAtRestore) {
  struct Case {
    const char* what;
    mode_t program;      // root's program
    bool second_name;    // the file swapped in has another name of his
    bool takes_name;     // he takes the name back once the move came
  };
  const Case cases[] = {
      {"a root file by his second name", 0755, true, true},
      {"a one-name root file with a set-id program's bytes", 04755, false, true},
      {"the control: he lets the name be", 0755, true, false},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(state);
    std::filesystem::create_directories(state);
    const std::string n = std::to_string(round++);
    std::string program = his_file("tool" + n, "root's program", c.program, 0);
    // Root's file that his group may write; he reaches it by a name in his folder.
    std::string other = root.write("rootfiles/data" + n, "root's program");
    ASSERT_EQ(::chown(other.c_str(), 0, kGroup), 0);
    ASSERT_EQ(::chmod(other.c_str(), 0660), 0);
    std::string his_name = temp() + "/mine" + n;
    if (c.second_name) {
      ASSERT_EQ(::link(other.c_str(), his_name.c_str()), 0);
    } else {
      std::filesystem::rename(other, his_name);
    }
    std::string aside = temp() + "/aside" + n;
    fake.files.before_move([&] {
      fake.files.before_move(nullptr);
      std::filesystem::rename(program, aside);
      std::filesystem::rename(his_name, program);
      if (!c.takes_name) return;
      fake.files.before_entry_step([&](std::string_view step) {
        if (step != "open_entry") return;
        fake.files.before_entry_step(nullptr);
        int taken = ::open(program.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        EXPECT_GE(taken, 0);
        ::close(taken);
      });
    });
    auto moved = quarantine_file(state, kCase, program, "program file", 10);
    ASSERT_FALSE(moved.has_value());
    EXPECT_EQ(moved.error().recorded, c.takes_name);
    std::vector<Json> steps = steps_of(state);
    if (!c.takes_name) {
      EXPECT_EQ(steps, std::vector<Json>{});
      EXPECT_EQ(owner_of(program), (Owner{0, kGroup, 0660}));
      EXPECT_EQ(read_all(aside), "root's program");
      continue;
    }
    ASSERT_EQ(steps.size(), 1u);
    const Json& step = steps[0];
    EXPECT_TRUE(step.contains("swapped")) << step.dump();
    EXPECT_FALSE(step.contains("sha256")) << step.dump();
    EXPECT_EQ(step.value("perms", 0), 0660) << step.dump();
    EXPECT_EQ(summarize_cleanup_steps(steps)[0].value("action", ""), "left");
    // He lets his name go again; restore gives his file back as it is.
    std::filesystem::remove(program);
    EXPECT_EQ(restore(), (std::pair<std::size_t, std::size_t>{1, 0}));
    EXPECT_EQ(owner_of(program), (Owner{0, kGroup, 0660}));
    EXPECT_EQ(read_all(aside), "root's program");
    EXPECT_EQ(owner_of(aside), (Owner{0, kGroup, c.program}));
  }
}

// A root-owned set-user-id program with a second name in the user's Temp keeps its mode on every
// name, in quarantine and after restore: a change would reach the other name too.
TEST_F(HostileHand, AProgramOfTwoNamesKeepsItsModeAtRestore) {
  std::string program = his_file("tool", "root's program", 04755, 0);
  std::string second = temp() + "/second";
  ASSERT_EQ(::link(program.c_str(), second.c_str()), 0);
  Json step = quarantine(program);
  EXPECT_EQ(owner_of(second), (Owner{0, kGroup, 04755}));
  EXPECT_EQ(restore(), (std::pair<std::size_t, std::size_t>{1, 0}));
  EXPECT_EQ(owner_of(program), (Owner{0, kGroup, 04755}));
  EXPECT_EQ(owner_of(second), (Owner{0, kGroup, 04755}));
}

// Two restores of one case at once: the second begins while the first is in the middle of its
// move (on one file system: just before its rename; across two: once its copy bears the name at
// the place, before the quarantined file goes). The second waits for the first, then says it put
// nothing back; the first puts the program back whole, with its set-id bits, and says so; a
// restore after both finds nothing left to do.
TEST_F(HostileHand, TwoRestoresOfACaseAtOnceLoseNothing) {
  struct Case {
    const char* what;
    bool across;
    std::string_view after;  // the step of the first restore after which the second runs
    std::string_view at;
  };
  const Case cases[] = {
      {"one file system", false, "open_entry", "rename_entry"},
      {"two file systems", true, "name_entry", "open_entry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<testing::SmallFileSystem> other;
    std::string folder = temp();
    if (c.across) {
      other = std::make_unique<testing::SmallFileSystem>(1024 * 1024);
      if (!other->mounted()) GTEST_SKIP() << testing::kNeedsRootToMount;
      folder = temp_on(*other);
    }
    std::string file = folder + "/helper";
    { std::ofstream(file) << "root's helper"; }
    ASSERT_EQ(::chown(file.c_str(), 0, kGroup), 0);
    ASSERT_EQ(::chmod(file.c_str(), 04755), 0);
    Json step = quarantine(file);
    ASSERT_TRUE(step.contains("sha256"));

    Result<RestoreCounts> second = fail("not run");
    bool armed = false;
    bool ran = false;
    fake.files.before_entry_step([&](std::string_view op) {
      if (op == c.after) armed = true;
      if (!armed || ran || op != c.at) return;
      ran = true;
      second = restore_cleanup(state, kCase, 20);
    });
    auto first = restore_cleanup(state, kCase, 20);
    fake.files.before_entry_step(nullptr);
    ASSERT_TRUE(ran);
    EXPECT_EQ(read_all(file), "root's helper");
    EXPECT_EQ(owner_of(file), (Owner{0, kGroup, 04755}));
    EXPECT_EQ(first.value_or(RestoreCounts{}).restored, 1u);
    EXPECT_EQ(first.value_or(RestoreCounts{}).left, 0u);
    EXPECT_NE((second ? std::string() : second.error()).find("Another restore of case"),
              std::string::npos);
    EXPECT_EQ(entries_in(quarantine_folder(state, kCase)), 0u);
    EXPECT_EQ(restore(), (std::pair<std::size_t, std::size_t>{0, 0}));
    if (c.across) fake.environment.set("SystemDrive", root.file("sys"));
  }
}

// A restore across file systems finds a file at the place that holds the quarantined file's
// owner, group and bytes, but no restore of the case named it (the user copied his program back
// himself): the quarantined file stays, and so does the step. A copy a restore named there, cut
// short by a crash before the quarantined file went, finishes (the control).
TEST_F(HostileHand, ARestoreDeletesAQuarantinedCopyOnlyForACopyItNamed) {
  testing::SmallFileSystem other(1024 * 1024);
  if (!other.mounted()) GTEST_SKIP() << testing::kNeedsRootToMount;
  std::string folder = temp_on(other);
  give(folder, 0755);
  std::string file = folder + "/tool";
  { std::ofstream(file) << "his tool"; }
  give(file, 0755);
  Json step = quarantine(file);
  std::string kept = step.value("kept", "");
  { std::ofstream(file) << "his tool"; }
  give(file, 0555);
  EXPECT_EQ(restore(), (std::pair<std::size_t, std::size_t>{0, 1}));
  EXPECT_EQ(read_all(kept), "his tool");

  // A crash once the restore's copy bears its name: the next restore finishes it.
  std::filesystem::remove(file);
  pid_t child = ::fork();
  if (child == 0) {
    bool named = false;
    fake.files.before_entry_step([&](std::string_view op) {
      if (op == "name_entry") named = true;
      if (named && op == "open_entry") ::_exit(0);
    });
    (void)restore_cleanup(state, kCase, 20);
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_TRUE(std::filesystem::exists(kept));
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(restore(), (std::pair<std::size_t, std::size_t>{1, 0}));
  EXPECT_FALSE(std::filesystem::exists(kept));
  EXPECT_EQ(read_all(file), "his tool");
  EXPECT_EQ(owner_of(file), (Owner{kUser, kGroup, 0755}));
}

// A restore of a case another restore holds waits for it at most 30 s, then says so and changes
// nothing; the lock file stays out of the start-up sweep's way, and the next restore goes ahead.
TEST_F(HostileHand, ARestoreWaitsForAnotherAtMostThirtySeconds) {
  std::string file = his_file("tool", "his tool");
  quarantine(file);
  std::string lock_path = state + "/cleanup/" + std::string(kCase) + ".lock";
  int held = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  auto start = fake.clock.monotonic_now();
  auto counts = restore_cleanup(state, kCase, 20);
  auto waited = fake.clock.monotonic_now() - start;
  ::close(held);
  ASSERT_FALSE(counts.has_value());
  EXPECT_NE(counts.error().find("Another restore of case"), std::string::npos) << counts.error();
  EXPECT_GE(waited, std::chrono::seconds(30));
  EXPECT_LT(waited, std::chrono::seconds(31));
  EXPECT_FALSE(std::filesystem::exists(file));

  restart();
  EXPECT_TRUE(std::filesystem::exists(lock_path));
  EXPECT_EQ(restore(), (std::pair<std::size_t, std::size_t>{1, 0}));
  EXPECT_EQ(read_all(file), "his tool");
}

}  // namespace
}  // namespace brevant
