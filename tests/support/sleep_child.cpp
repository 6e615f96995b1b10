/*
 * Starts a real sleep process and waits until the platform layer sees it running its own image,
 * then keeps the start it reports. State is read from /proc and polled for. pid_ is 0 whenever
 * there is no child left to signal or reap, and the destructor relies on that.
 */
#include "support/sleep_child.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "platform/platform.h"

extern char** environ;

namespace brevant::testing {
namespace {

// 200 tries 5 ms apart make the limit of about one second for each wait here.
constexpr int kTries = 200;
constexpr std::chrono::milliseconds kPause{5};

}  // namespace

SleepChild::SleepChild() {
  char sleep_word[] = "sleep";
  char seconds[] = "60";
  char* argv[] = {sleep_word, seconds, nullptr};
  if (::posix_spawnp(&pid_, "sleep", nullptr, nullptr, argv, environ) != 0) {
    pid_ = 0;
    return;
  }
  // Wait until it runs sleep itself, so its image and start are its own.
  for (int i = 0; i < kTries; ++i) {
    platform::ImageAndStart image = platform::native().processes->image_and_start(pid());
    if (!image.exec_pending && image.path.find("sleep") != std::string::npos) {
      start_ = image.start;
      return;
    }
    std::this_thread::sleep_for(kPause);
  }
}

SleepChild::~SleepChild() {
  // After a failed start or a successful ended() pid_ is 0, and kill with 0 would hit the test's
  // own process group.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

char SleepChild::state() const {
  std::ifstream file("/proc/" + std::to_string(pid_) + "/stat");
  std::string line;
  std::getline(file, line);
  // The name in parentheses may itself hold spaces or ')', so the last ')' counts: in "12 (sleep)
  // S 1" the state letter is two characters after it.
  std::size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return '?';
  // A stop the agent holds as tracer ('t') is a stop all the same.
  return line[close + 2] == 't' ? 'T' : line[close + 2];
}

char SleepChild::state_after(char wanted) const {
  char now = state();
  for (int i = 0; i < kTries && now != wanted; ++i) {
    std::this_thread::sleep_for(kPause);
    now = state();
  }
  return now;
}

void SleepChild::stop() const {
  ::kill(pid_, SIGSTOP);
}

bool SleepChild::ended() {
  for (int i = 0; i < kTries; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      // Reaped now, so the destructor must not signal this pid, which the system may give out
      // again.
      pid_ = 0;
      return true;
    }
    std::this_thread::sleep_for(kPause);
  }
  return false;
}

}  // namespace brevant::testing
