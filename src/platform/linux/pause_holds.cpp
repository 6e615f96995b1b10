#include "platform/linux/pause_holds.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/holder_process.h"

namespace brevant::platform::linux_backend {
namespace {

// How often the held processes are looked at: a process stopped again (one the agent cannot
// trace) runs at most about this long after another process resumed it.
constexpr auto kLookEvery = std::chrono::milliseconds(5);
// Listings of a process's threads while they are taken: a thread made meanwhile is taken in the
// next; from then on the kernel hands the agent each new thread itself.
constexpr int kSeizeRounds = 8;
// The longest a thread is waited for to report its stop before it is let go.
constexpr auto kStopWait = std::chrono::milliseconds(200);
// The longest a pause waits to be taken; it is taken all the same after that.
constexpr auto kTakeWait = std::chrono::milliseconds(100);
// How long the holding thread waits for work once it holds nothing, before it ends.
constexpr auto kIdleEnd = std::chrono::milliseconds(200);
// The longest the agent's end waits for its pauses to be let go stopped.
constexpr auto kEndWait = std::chrono::milliseconds(2000);

using Key = std::pair<uint32_t, uint64_t>;

int pidfd_signal(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0u));
}

std::vector<pid_t> threads_of(uint32_t pid) {
  std::vector<pid_t> tids;
  std::string folder = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return tids;
  while (dirent* entry = ::readdir(dir)) {
    pid_t tid = 0;
    const char* name = entry->d_name;
    auto [end, error] = std::from_chars(name, name + std::strlen(name), tid);
    if (error == std::errc() && *end == '\0' && tid > 0) tids.push_back(tid);
  }
  ::closedir(dir);
  return tids;
}

}  // namespace

bool process_runs(uint32_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char line[512];
  ssize_t got = ::read(fd, line, sizeof line - 1);
  ::close(fd);
  if (got <= 0) return false;
  line[got] = '\0';
  const char* name_end = std::strrchr(line, ')');
  if (name_end == nullptr || name_end[1] == '\0' || name_end[2] == '\0') return false;
  char state = name_end[2];
  return state != 'T' && state != 't' && state != 'Z' && state != 'X';
}

namespace {

bool is_stop_signal(int signal) {
  return signal == SIGSTOP || signal == SIGTSTP || signal == SIGTTIN || signal == SIGTTOU;
}

struct Thread {
  bool in_stop = false;  // it reported a stop the agent has not ended
  int signal = 0;        // a signal it stopped to receive, handed on when it is let go
};

struct Member {
  int pidfd = -1;
  bool traced = false;  // every thread is held as tracer
  std::map<pid_t, Thread> threads;
};

enum class Kind { hold, let_go, let_go_stopped, let_go_all_stopped };

struct Request {
  Kind kind;
  Key key;
  int pidfd = -1;
  bool done = false;
};

// Every ptrace request goes out from one thread, the one that attached: the kernel takes them
// from the tracer alone.
class Holds {
 public:
  static Holds& instance() {
    static Holds* const holds = new Holds;
    return *holds;
  }

  void hold(const Key& key, int pidfd) {
    int own = ::fcntl(pidfd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return;
    auto request = std::make_shared<Request>(Request{Kind::hold, key, own});
    std::unique_lock<std::mutex> lock(mutex_);
    status_.try_emplace(key, HoldKind::taking);
    submit_and_wait(lock, std::move(request), kTakeWait);
  }

  void let_go(const Key& key, bool leave_stopped, std::chrono::milliseconds most = kEndWait) {
    auto request = std::make_shared<Request>(
        Request{leave_stopped ? Kind::let_go_stopped : Kind::let_go, key});
    std::unique_lock<std::mutex> lock(mutex_);
    if (!status_.contains(key)) return;
    submit_and_wait(lock, std::move(request), most);
  }

  // At the agent's orderly end: every pause let go and left stopped.
  void let_go_all() {
    auto request = std::make_shared<Request>(Request{Kind::let_go_all_stopped, {}});
    std::unique_lock<std::mutex> lock(mutex_);
    if (status_.empty()) return;
    submit_and_wait(lock, std::move(request), kEndWait);
  }

  HoldKind kind(const Key& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = status_.find(key);
    return found == status_.end() ? HoldKind::none : found->second;
  }

 private:
  void submit_and_wait(std::unique_lock<std::mutex>& lock, std::shared_ptr<Request> request,
                       std::chrono::milliseconds most) {
    begin();
    requests_.push_back(request);
    wake_.notify_all();
    done_.wait_for(lock, most, [&] { return request->done; });
  }

  // With the lock held.
  void begin() {
    if (started_) return;
    started_ = true;
    std::thread([this] { run(); }).detach();
    if (exit_hook_) return;
    exit_hook_ = true;
    std::atexit([] { Holds::instance().let_go_all(); });
  }

  void run() {
    pthread_setname_np(pthread_self(), "brevant-holds");
    for (;;) {
      std::deque<std::shared_ptr<Request>> batch;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        auto waiting = [&] { return !requests_.empty(); };
        if (members_.empty()) {
          // Nothing held: the holder goes, and the thread too, once nothing is asked for a while
          // (a tracer's end would let go of what it holds; it holds nothing). Kept till then, the
          // holder is not made again for each pause of a burst: making it copies the agent.
          if (!wake_.wait_for(lock, kIdleEnd, waiting)) {
            // Stopped with the lock let go: stopping waits for the holder's end, and a pause
            // asked meanwhile must not wait on it (whoever asks may hold other locks). Only this
            // thread touches the holder.
            lock.unlock();
            holder_.stop();
            lock.lock();
            if (requests_.empty()) {
              started_ = false;
              return;
            }
            continue;
          }
        } else {
          wake_.wait_for(lock, kLookEvery, waiting);
        }
        batch.swap(requests_);
      }
      for (const std::shared_ptr<Request>& request : batch) {
        carry_out(*request);
        std::lock_guard<std::mutex> lock(mutex_);
        request->done = true;
      }
      if (!batch.empty()) done_.notify_all();
      look_at_members();
      keep_holder();
    }
  }

  void carry_out(const Request& request) {
    switch (request.kind) {
      case Kind::hold:
        take(request.key, request.pidfd);
        return;
      case Kind::let_go:
      case Kind::let_go_stopped:
        release(request.key, request.kind == Kind::let_go_stopped);
        return;
      case Kind::let_go_all_stopped:
        while (!members_.empty()) release(members_.begin()->first, true);
        return;
    }
  }

  void set_status(const Key& key, HoldKind kind) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (kind == HoldKind::none) {
      status_.erase(key);
    } else {
      status_[key] = kind;
    }
  }

  void take(const Key& key, int pidfd) {
    if (members_.contains(key) || pidfd_signal(pidfd, 0) != 0) {
      ::close(pidfd);
      if (!members_.contains(key)) set_status(key, HoldKind::none);
      return;
    }
    Member& member = members_[key];
    member.pidfd = pidfd;
    member.traced = seize(key.first, member);
    // A process another program traces cannot be held so: it is stopped again while it runs.
    if (!member.traced) pidfd_signal(pidfd, SIGSTOP);
    set_status(key, member.traced ? HoldKind::traced : HoldKind::stopped_again);
    if (holder_.running() || holder_.start()) holder_.add(key.first, key.second, pidfd);
  }

  // Takes every thread as tracer and asks each to stop; false when one could not be taken.
  static bool seize(uint32_t pid, Member& member) {
    bool all = true;
    for (int round = 0; round < kSeizeRounds; ++round) {
      bool more = false;
      for (pid_t tid : threads_of(pid)) {
        if (member.threads.contains(tid)) continue;
        if (::ptrace(PTRACE_SEIZE, tid, nullptr, PTRACE_O_TRACECLONE) != 0) {
          if (errno != ESRCH) all = false;
          continue;
        }
        ::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr);
        member.threads[tid] = Thread{};
        more = true;
      }
      if (!more) break;
    }
    return all && !member.threads.empty();
  }

  // Takes what each held thread reported: its stop, a thread it made, its end.
  static void collect(Member& member) {
    std::vector<pid_t> made;
    for (auto it = member.threads.begin(); it != member.threads.end();) {
      int status = 0;
      pid_t got = ::waitpid(it->first, &status, WNOHANG | __WALL);
      if (got < 0 || (got > 0 && (WIFEXITED(status) || WIFSIGNALED(status)))) {
        it = member.threads.erase(it);
        continue;
      }
      if (got > 0 && WIFSTOPPED(status)) {
        it->second.in_stop = true;
        int event = status >> 16;
        if (event == PTRACE_EVENT_CLONE) {
          unsigned long tid = 0;
          if (::ptrace(PTRACE_GETEVENTMSG, it->first, nullptr, &tid) == 0 && tid > 0)
            made.push_back(static_cast<pid_t>(tid));
        } else if (event == 0) {
          it->second.signal = WSTOPSIG(status);
        }
        continue;  // it may have more to report
      }
      ++it;
    }
    for (pid_t tid : made) member.threads.try_emplace(tid);
  }

  void look_at_members() {
    for (auto it = members_.begin(); it != members_.end();) {
      Member& member = it->second;
      collect(member);
      bool alive = pidfd_signal(member.pidfd, 0) == 0;
      if (alive && !member.traced && process_runs(it->first.first)) pidfd_signal(member.pidfd, SIGSTOP);
      if (alive && (!member.traced || !member.threads.empty())) {
        ++it;
        continue;
      }
      forget(it->first, member);
      it = members_.erase(it);
    }
  }

  void forget(const Key& key, Member& member) {
    holder_.remove(key.first, key.second);
    ::close(member.pidfd);
    set_status(key, HoldKind::none);
  }

  // Ends the hold: each thread in a stop is let go with the signal it stopped for; one that
  // runs is stopped first (the kernel lets a tracee go only from a stop).
  void release(const Key& key, bool leave_stopped) {
    auto found = members_.find(key);
    if (found == members_.end()) {
      set_status(key, HoldKind::none);
      return;
    }
    Member& member = found->second;
    // Sent before the threads are let go, it also drops a SIGCONT still to be delivered.
    if (leave_stopped) pidfd_signal(member.pidfd, SIGSTOP);
    collect(member);
    for (auto& [tid, thread] : member.threads) {
      if (!thread.in_stop) wait_for_stop(tid, thread);
    }
    for (auto& [tid, thread] : member.threads) {
      int signal = thread.signal;
      if (signal == SIGCONT || is_stop_signal(signal)) signal = 0;
      ::ptrace(PTRACE_DETACH, tid, nullptr, reinterpret_cast<void*>(static_cast<long>(signal)));
    }
    forget(key, member);
    members_.erase(found);
  }

  static void wait_for_stop(pid_t tid, Thread& thread) {
    ::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr);
    auto until = std::chrono::steady_clock::now() + kStopWait;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      pid_t got = ::waitpid(tid, &status, WNOHANG | __WALL);
      if (got < 0 || (got > 0 && !WIFSTOPPED(status))) return;
      if (got > 0) {
        thread.in_stop = true;
        if ((status >> 16) == 0) thread.signal = WSTOPSIG(status);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // A holder that ended (someone killed it) is started again and told of every held process.
  void keep_holder() {
    if (members_.empty() || holder_.running()) return;
    if (!holder_.start()) return;
    for (const auto& [key, member] : members_) holder_.add(key.first, key.second, member.pidfd);
  }

  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::deque<std::shared_ptr<Request>> requests_;
  std::map<Key, HoldKind> status_;
  bool started_ = false;
  bool exit_hook_ = false;
  // The holding thread's alone.
  std::map<Key, Member> members_;
  HolderProcess holder_;
};

}  // namespace

void hold_pause(uint32_t pid, uint64_t start, int pidfd) {
  Holds::instance().hold({pid, start}, pidfd);
}

void let_go_pause(uint32_t pid, uint64_t start, bool leave_stopped) {
  Holds::instance().let_go({pid, start}, leave_stopped);
}

HoldKind pause_hold(uint32_t pid, uint64_t start) { return Holds::instance().kind({pid, start}); }

}  // namespace brevant::platform::linux_backend
