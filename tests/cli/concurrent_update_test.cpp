// Several `update` commands at once on one machine, round after round: installs take turns, so
// the program file always ends at one of the versions offered and the version that was running
// is always kept at the old file's name.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/random_hex.h"
#include "base/sha256.h"
#include "support/run_cli.h"
#include "support/temp_folder.h"
#include "support/update_signing.h"

namespace brevant {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

constexpr int kRounds = 8;
constexpr int kInstallsPerRound = 3;

std::string sha256_hex(const std::string& bytes) {
  auto digest = sha256(bytes);
  return to_hex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// A version whose test run takes a moment, so that installs started together overlap.
std::string program_of(const std::string& version) {
  return "#!/bin/sh\nsleep 1\necho 'brevant " + version + "'\n";
}

// A web server for a folder, by path, that serves several clients at once (the scripted peer
// answers in order, one connection after another).
class FolderServer {
 public:
  explicit FolderServer(const std::string& folder) {
    child_ = testing::spawn_program(
        "python3", {"-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", folder},
        {}, false);
    std::string seen;
    char buffer[256];
    while (seen.find('\n') == std::string::npos) {
      ssize_t n = read(child_.output, buffer, sizeof buffer);
      if (n <= 0) break;
      seen.append(buffer, static_cast<std::size_t>(n));
    }
    // "Serving HTTP on 127.0.0.1 port 40123 (http://127.0.0.1:40123/) ..."
    std::size_t at = seen.find(" port ");
    if (at != std::string::npos) port_ = std::stoi(seen.substr(at + 6));
  }
  ~FolderServer() {
    kill(child_.pid, SIGKILL);
    waitpid(child_.pid, nullptr, 0);
    close(child_.output);
    close(child_.error);
  }
  FolderServer(const FolderServer&) = delete;
  FolderServer& operator=(const FolderServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

 private:
  testing::SpawnedProgram child_;
  int port_ = 0;
};

// The update site's files for a version, under `folder` of the served tree.
void publish(const TempFolder& site, const std::string& folder, const std::string& version) {
  std::string program = program_of(version);
  std::string list = "brevant " + version + "\n" + sha256_hex(program) + "  brevant-windows.exe\n";
  site.write(folder + "/update.txt", list);
  site.write(folder + "/update.txt.sig",
             testing::sign_hex(testing::test_update_key_pem(), list) + "\n");
  site.write(folder + "/brevant-windows.exe", program);
}

TEST(ConcurrentUpdates, TheRunningVersionIsAlwaysKept) {
  TempFolder site;
  publish(site, "a", "1.3.0");
  publish(site, "b", "1.4.0");
  FolderServer server(site.path());
  ASSERT_GT(server.port(), 0) << "the web server did not start";
  const std::string offered[] = {program_of("1.3.0"), program_of("1.4.0")};
  for (int round = 0; round < kRounds; ++round) {
    TempFolder dir;
    fs::create_directories(dir.file("bin"));
    fs::copy_file(BREVANT_TESTKEY_BINARY, dir.file("bin/brevant"));
    const std::string original = dir.read("bin/brevant");
    std::vector<testing::SpawnedProgram> installs;
    for (int i = 0; i < kInstallsPerRound; ++i) {
      std::string base = server.url() + (i % 2 == 0 ? "/a" : "/b");
      installs.push_back(testing::spawn_program(
          dir.file("bin/brevant"), {"--state-dir", dir.file("state"), "update"},
          {.env = {{"BREVANT_UPDATE_BASE", base}, {"PATH", "/usr/bin:/bin"}}}, false));
    }
    int installed = 0;
    for (const testing::SpawnedProgram& install : installs) {
      int status = 0;
      waitpid(install.pid, &status, 0);
      close(install.output);
      close(install.error);
      installed += WIFEXITED(status) && WEXITSTATUS(status) == 10 ? 1 : 0;
    }
    const std::string program = dir.read("bin/brevant");
    EXPECT_TRUE(program == offered[0] || program == offered[1]) << "round " << round;
    // Compared whole, not printed: the files are programs.
    EXPECT_TRUE(dir.read("bin/brevant.old") == original) << "round " << round;
    EXPECT_FALSE(dir.exists("bin/brevant.new")) << "round " << round;
    EXPECT_GE(installed, 1) << "round " << round;
  }
}

// A program stopped right after its start, before it ran a line of its own: the tracing test
// lets it go on with `go_on`. `error` is the read end of its standard error.
struct StoppedProgram {
  pid_t pid = -1;
  int error = -1;
};

StoppedProgram start_stopped(const std::string& program, const std::vector<std::string>& args,
                             const testing::CliOptions& options) {
  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = testing::child_environment(options);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int err[2];
  if (pipe2(err, O_CLOEXEC) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    int none = open("/dev/null", O_RDWR);
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0 || none < 0 || dup2(none, 0) < 0 ||
        dup2(none, 1) < 0 || dup2(err[1], 2) < 0) {
      _exit(127);
    }
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(err[1]);
  int status = 0;
  // A traced program stops with SIGTRAP once exec has replaced it.
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) {
    close(err[0]);
    return {};
  }
  return StoppedProgram{pid, err[0]};
}

// Lets it run to its end; its exit status and standard error.
std::pair<int, std::string> go_on(const StoppedProgram& stopped) {
  ptrace(PTRACE_DETACH, stopped.pid, nullptr, nullptr);
  std::string error;
  char buffer[512];
  for (ssize_t n; (n = read(stopped.error, buffer, sizeof buffer)) > 0;) {
    error.append(buffer, static_cast<std::size_t>(n));
  }
  close(stopped.error);
  int status = 0;
  waitpid(stopped.pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, error};
}

// Another install moves the running version aside after this one started and before it first
// looked at the program file: finished (its own version in place) or caught between its two
// renames (no program file for a moment). The version this one runs sits at the old file's name,
// and must stay there.
TEST(ConcurrentUpdates, AnInstallFinishedSinceTheStartIsNotUndone) {
  TempFolder site;
  publish(site, "b", "1.4.0");
  FolderServer server(site.path());
  ASSERT_GT(server.port(), 0) << "the web server did not start";
  for (bool other_finished : {true, false}) {
    SCOPED_TRACE(other_finished ? "the other install finished" : "between its renames");
    TempFolder dir;
    fs::create_directories(dir.file("bin"));
    fs::copy_file(BREVANT_TESTKEY_BINARY, dir.file("bin/brevant"));
    const std::string original = dir.read("bin/brevant");
    StoppedProgram install = start_stopped(
        dir.file("bin/brevant"), {"--state-dir", dir.file("state"), "update"},
        {.env = {{"BREVANT_UPDATE_BASE", server.url() + "/b"}, {"PATH", "/usr/bin:/bin"}}});
    ASSERT_GT(install.pid, 0) << "the install could not be started stopped";
    fs::rename(dir.file("bin/brevant"), dir.file("bin/brevant.old"));
    if (other_finished) dir.write("bin/brevant", program_of("1.3.0"));

    auto [status, error] = go_on(install);
    EXPECT_NE(status, 10) << error;
    EXPECT_NE(error.find("another update changed the program file meanwhile"), std::string::npos)
        << error;
    // Compared whole, not printed: the files are programs.
    EXPECT_TRUE(dir.read("bin/brevant.old") == original);
    EXPECT_EQ(dir.exists("bin/brevant"), other_finished);
    if (other_finished) {
      EXPECT_TRUE(dir.read("bin/brevant") == program_of("1.3.0"));
    }
    EXPECT_FALSE(dir.exists("bin/brevant.old.old"));
    EXPECT_FALSE(dir.exists("bin/brevant.new"));
  }
}

}  // namespace
}  // namespace brevant
