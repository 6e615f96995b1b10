// A user's process (uid 4242 unless told) that holds a write lease on his own file (fcntl
// F_SETLEASE, which any user may take on a file he owns) and gives it up a moment after the
// system asks for it (SIGIO), as a cooperative holder does: the test shows the agent's wait
// without touching the system's lease-break time. Linux only; needs root to become the user.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

namespace brevant::testing {

// What else the holder does: `when_asked` runs in his process once asked, before he lets go (he
// swaps his file, say); `take_again` takes the lease again at once each time he let it go, as
// often as the system lets him, and gives it up again each time he is asked; `take_again_once`
// takes it again once, and keeps it when asked again, until the system breaks it.
struct LeaseWays {
  std::function<void()> when_asked = {};
  bool take_again = false;
  bool take_again_once = false;
};

class LeaseHolder {
 public:
  // The file is given to the user first; `after_asked` is how long he keeps it once asked
  // (never: he keeps it until the system breaks the lease).
  using Ways = LeaseWays;
  LeaseHolder(const std::string& path, std::chrono::milliseconds after_asked, Ways ways)
      : LeaseHolder(path, after_asked, 4242, 4343, std::move(ways)) {}
  LeaseHolder(const std::string& path, std::chrono::milliseconds after_asked, uid_t uid = 4242,
              gid_t gid = 4343, Ways ways = {}) {
    if (::chown(path.c_str(), uid, gid) != 0) return;
    // Opened here, where the path can be reached, and kept by the user's process alone.
    int file = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (file < 0) return;
    int report[2];
    if (::pipe(report) != 0) {
      ::close(file);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(report[0]);
      // SIGIO (the break request) is blocked and waited for, so none is missed.
      sigset_t io;
      sigemptyset(&io);
      sigaddset(&io, SIGIO);
      ::sigprocmask(SIG_BLOCK, &io, nullptr);
      char c = 'n';
      if (::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0 &&
          ::fcntl(file, F_SETLEASE, F_WRLCK) == 0) {
        c = 'y';
      }
      (void)!::write(report[1], &c, 1);
      if (c != 'y') _exit(1);
      int signal = 0;
      ::sigwait(&io, &signal);
      (void)!::write(report[1], "a", 1);  // asked
      if (after_asked.count() >= 0) {
        timespec wait{static_cast<time_t>(after_asked.count() / 1000),
                      static_cast<long>(after_asked.count() % 1000) * 1000000L};
        ::nanosleep(&wait, nullptr);
        if (ways.when_asked) ways.when_asked();
        ::fcntl(file, F_SETLEASE, F_UNLCK);
        (void)!::write(report[1], "r", 1);  // released
        while (ways.take_again || ways.take_again_once) {
          timespec moment{0, 100000};
          while (::fcntl(file, F_SETLEASE, F_WRLCK) != 0) ::nanosleep(&moment, nullptr);
          ::sigwait(&io, &signal);
          if (ways.take_again_once) break;
          ::fcntl(file, F_SETLEASE, F_UNLCK);
        }
      }
      ::pause();
      _exit(0);
    }
    ::close(file);
    ::close(report[1]);
    report_ = report[0];
    char c = 0;
    holding_ = pid_ > 0 && ::read(report_, &c, 1) == 1 && c == 'y';
  }
  ~LeaseHolder() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (report_ >= 0) ::close(report_);
  }
  LeaseHolder(const LeaseHolder&) = delete;
  LeaseHolder& operator=(const LeaseHolder&) = delete;

  bool holding() const { return holding_; }
  // Waits until the holder was asked ('a') or gave the lease up ('r'); false when it did not
  // within the time (the pipe is read with a poll of 10 ms steps).
  bool wait_for(char what, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (seen_ != what && seen_ != 'r') {
      if (std::chrono::steady_clock::now() > end) return false;
      pollfd one{report_, POLLIN, 0};
      if (::poll(&one, 1, 10) == 1) {
        char c = 0;
        if (::read(report_, &c, 1) != 1) return false;
        seen_ = c;
      }
    }
    return true;
  }

 private:
  pid_t pid_ = -1;
  int report_ = -1;
  bool holding_ = false;
  char seen_ = 0;
};

}  // namespace brevant::testing
