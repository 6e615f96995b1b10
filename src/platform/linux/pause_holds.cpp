#include "platform/linux/pause_holds.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/holder_process.h"
#include "platform/linux/proc_files.h"

namespace brevant::platform::linux_backend {
namespace {

// How often the held processes are looked at while one is stopped again (one the agent cannot
// trace), or a thread let go waits for its stop: such a process runs at most about this long
// after another process resumed it.
constexpr auto kLookEvery = std::chrono::milliseconds(5);
// How often otherwise: threads held as tracer stay stopped by themselves, and their reports
// wait in the kernel until they are taken; the look only finds processes that ended.
constexpr auto kLookWhileTraced = std::chrono::milliseconds(1000);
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
// The longest the start of a run or a `forget` waits for what the frozen cgroup holds unlisted
// to be let go.
constexpr auto kGroupWait = std::chrono::milliseconds(10000);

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

namespace {

// The state letter of a thread's stat file; '?' when it cannot be read.
char thread_state(uint32_t pid, pid_t tid) {
  std::string path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return '?';
  char line[512];
  ssize_t got = ::read(fd, line, sizeof line - 1);
  ::close(fd);
  if (got <= 0) return '?';
  line[got] = '\0';
  const char* name_end = std::strrchr(line, ')');
  if (name_end == nullptr || name_end[1] == '\0' || name_end[2] == '\0') return '?';
  return name_end[2];
}

bool has_ended(char state) {
  return state == 'Z' || state == 'X';
}

}  // namespace

bool process_runs(uint32_t pid) {
  // Every thread: another program's tracer may keep the main one stopped and let the others run.
  for (pid_t tid : threads_of(pid)) {
    char state = thread_state(pid, tid);
    if (state != '?' && state != 'T' && state != 't' && !has_ended(state)) return true;
  }
  return false;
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

enum class Kind { use_group, hold, let_go, let_go_stopped, end_frozen, let_go_all_stopped, settle };

struct Request {
  Kind kind = Kind::hold;
  Key key;
  int pidfd = -1;
  std::string origin;       // let go: where a frozen one goes back; use_group: the group's name
  std::vector<Key> listed;  // use_group: the pauses the paused-programs file lists
  bool done = false;
  PutBack put_back = PutBack::origin;  // let go: where a frozen one went
};

// The machine's freezer, looked for once.
const std::optional<FreezerMount>& machine_freezer() {
  static const std::optional<FreezerMount> found = find_freezer();
  return found;
}

std::shared_ptr<Request> new_request(Kind kind, const Key& key, int pidfd = -1,
                                     std::string origin = {}) {
  auto request = std::make_shared<Request>();
  request->kind = kind;
  request->key = key;
  request->pidfd = pidfd;
  request->origin = std::move(origin);
  return request;
}

// Whether the process with this pid is still the one that started at `start`.
bool same_start(const Key& key) {
  std::optional<ProcStat> stat = read_proc_stat(key.first);
  return stat && stat->start == key.second;
}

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
    auto request = new_request(Kind::hold, key, own);
    std::unique_lock<std::mutex> lock(mutex_);
    status_.try_emplace(key, HoldKind::taking);
    // A freeze is not waited for: the move into the cgroup waits on the kernel, and the caller
    // may hold the watch state's lock. It is carried out before anything asked after it.
    submit_and_wait(lock, std::move(request),
                    freeze_new_ ? std::chrono::milliseconds(0) : kTakeWait);
  }

  PutBack let_go(const Key& key, bool leave_stopped, const std::string& origin) {
    auto request =
        new_request(leave_stopped ? Kind::let_go_stopped : Kind::let_go, key, -1, origin);
    std::unique_lock<std::mutex> lock(mutex_);
    // One this process never held may still be frozen: an earlier run froze it.
    if (!status_.contains(key) && !group_named_) return PutBack::origin;
    submit_and_wait(lock, request, kEndWait);
    return request->done ? request->put_back : PutBack::frozen;
  }

  void end_frozen(const Key& key) {
    auto request = new_request(Kind::end_frozen, key);
    std::unique_lock<std::mutex> lock(mutex_);
    if (!group_named_) return;
    submit_and_wait(lock, std::move(request), kEndWait);
  }

  void use_group(const std::string& name, bool freeze_new, std::vector<Key> listed) {
    auto request = new_request(Kind::use_group, {}, -1, name);
    request->listed = std::move(listed);
    std::unique_lock<std::mutex> lock(mutex_);
    group_named_ = true;
    freeze_new_ = freeze_new;
    submit_and_wait(lock, std::move(request), kGroupWait);
  }

  // Waits until everything asked before is carried out: a freeze asked by `hold` is in place.
  void settle() {
    auto request = new_request(Kind::settle, {});
    std::unique_lock<std::mutex> lock(mutex_);
    if (!started_) return;
    submit_and_wait(lock, std::move(request), kEndWait);
  }

  // At the agent's orderly end: every pause let go and left stopped.
  void let_go_all() {
    auto request = new_request(Kind::let_go_all_stopped, {});
    std::unique_lock<std::mutex> lock(mutex_);
    if (status_.empty()) return;
    submit_and_wait(lock, std::move(request), kEndWait);
  }

  std::string origin_of(uint32_t pid) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!freeze_new_) return {};
    }
    if (!machine_freezer()) return {};
    return cgroup_of(*machine_freezer(), pid).value_or("");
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
        if (members_.empty() && releasing_.empty()) {
          // Nothing held as tracer: the holder goes once nothing is asked for a while (a
          // tracer's end would let go of what it holds; it holds nothing). Kept till then, the
          // holder is not made again for each pause of a burst: making it copies the agent.
          if (!wake_.wait_for(lock, kIdleEnd, waiting)) {
            // Stopped with the lock let go: stopping waits for the holder's end, and a pause
            // asked meanwhile must not wait on it (whoever asks may hold other locks). Only this
            // thread touches the holder.
            lock.unlock();
            holder_.stop();
            lock.lock();
            if (requests_.empty() && frozen_.empty()) {
              started_ = false;
              return;
            }
            // Frozen processes need no look, the kernel holds them; the thread stays while they
            // last, as it does for those it traces, and waits for the next request.
            wake_.wait(lock, waiting);
          }
        } else {
          wake_.wait_for(lock, needs_looks() ? kLookEvery : kLookWhileTraced, waiting);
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

  void carry_out(Request& request) {
    switch (request.kind) {
      case Kind::use_group:
        open_group(request.origin, request.listed);
        return;
      case Kind::hold:
        take(request.key, request.pidfd);
        return;
      case Kind::let_go:
      case Kind::let_go_stopped:
        request.put_back = thaw(request.key, request.kind == Kind::let_go_stopped, request.origin);
        release(request.key, request.kind == Kind::let_go_stopped);
        return;
      case Kind::end_frozen:
        (void)thaw(request.key, false, "/");
        return;
      case Kind::let_go_all_stopped:
        while (!members_.empty()) release(members_.begin()->first, true);
        return;
      case Kind::settle:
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

  // The agent's frozen cgroup of this state folder, where the machine has a freezer; what it
  // holds that the list does not name is let go running, and empty cgroups go.
  void open_group(const std::string& name, const std::vector<Key>& listed) {
    const std::optional<FreezerMount>& mount = machine_freezer();
    if (!mount) return;
    group_.emplace(*mount, name);
    for (uint32_t pid : group_->members()) {
      std::optional<ProcStat> stat = read_proc_stat(pid);
      Key key{pid, stat ? stat->start : 0};
      if (stat && std::ranges::find(listed, key) != listed.end()) continue;
      if (group_->thaw(pid, "/") != PutBack::gone && stat) ::kill(static_cast<pid_t>(pid), SIGCONT);
    }
    group_->remove_if_empty();
  }

  // Takes the process into the frozen cgroup; false where it cannot be (the tracer hold then).
  bool freeze(const Key& key) {
    if (!group_ || !freeze_new()) return false;
    std::string origin = cgroup_of(group_->mount(), key.first).value_or("/");
    if (!group_->freeze(key.first)) return false;
    // Taken from the agent's frozen cgroup itself (an earlier run froze it): its origin is the
    // one the paused-programs file keeps.
    if (origin == group_->paused_path()) origin.clear();
    frozen_.insert_or_assign(key, std::move(origin));
    set_status(key, HoldKind::frozen);
    return true;
  }

  bool freeze_new() {
    std::lock_guard<std::mutex> lock(mutex_);
    return freeze_new_;
  }

  // Lets a frozen process out of the freeze (left stopped when asked); where it went.
  PutBack thaw(const Key& key, bool leave_stopped, const std::string& origin) {
    auto found = frozen_.find(key);
    if (!group_ || (found == frozen_.end() && !group_->holds(key.first))) return PutBack::origin;
    if (!same_start(key)) {
      if (found != frozen_.end()) frozen_.erase(found);
      return PutBack::gone;
    }
    if (leave_stopped) ::kill(static_cast<pid_t>(key.first), SIGSTOP);
    std::string to = !origin.empty() || found == frozen_.end() ? origin : found->second;
    PutBack put_back = group_->thaw(key.first, to);
    if (found != frozen_.end()) frozen_.erase(found);
    if (!members_.contains(key)) set_status(key, HoldKind::none);
    group_->remove_if_empty();
    return put_back;
  }

  void take(const Key& key, int pidfd) {
    if (members_.contains(key) || pidfd_signal(pidfd, 0) != 0) {
      ::close(pidfd);
      if (!members_.contains(key) && !frozen_.contains(key)) set_status(key, HoldKind::none);
      return;
    }
    if (freeze(key)) {
      ::close(pidfd);
      return;
    }
    Member& member = members_[key];
    member.pidfd = pidfd;
    member.traced = seize(key, member);
    // A process another program traces cannot be held so: it is stopped again while it runs.
    if (!member.traced) pidfd_signal(pidfd, SIGSTOP);
    set_status(key, member.traced ? HoldKind::traced : HoldKind::stopped_again);
    if (holder_.running() || holder_.start()) holder_.add(key.first, key.second, pidfd);
  }

  // Takes every thread as tracer and asks each to stop; false when one could not be taken. A
  // thread that has ended (a main thread that ended while the others run) is no longer there
  // to take.
  bool seize(const Key& key, Member& member) {
    bool all = true;
    for (int round = 0; round < kSeizeRounds; ++round) {
      bool more = false;
      for (pid_t tid : threads_of(key.first)) {
        if (member.threads.contains(tid)) continue;
        if (::ptrace(PTRACE_SEIZE, tid, nullptr, PTRACE_O_TRACECLONE) != 0) {
          if (errno != ESRCH && !has_ended(thread_state(key.first, tid))) all = false;
          continue;
        }
        ::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr);
        member.threads[tid] = Thread{};
        owners_[tid] = key;
        more = true;
      }
      if (!more) break;
    }
    return all && !member.threads.empty();
  }

  // Takes every report that waits for this thread, the tracer of every held thread: stops,
  // threads made, ends. One wait for all of them, never a look at each; `__WNOTHREAD` keeps the
  // children of the agent's other threads theirs to collect.
  void collect() {
    for (;;) {
      int status = 0;
      pid_t tid = ::waitpid(-1, &status, WNOHANG | __WALL | __WNOTHREAD);
      if (tid <= 0) return;
      take_report(tid, status);
    }
  }

  void take_report(pid_t tid, int status) {
    bool ended = WIFEXITED(status) || WIFSIGNALED(status);
    auto owner = owners_.find(tid);
    Member* member = nullptr;
    if (owner != owners_.end()) {
      auto found = members_.find(owner->second);
      if (found != members_.end()) member = &found->second;
    }
    if (member == nullptr) {
      if (owner != owners_.end()) owners_.erase(owner);
      // A thread let go before it could stop (one waiting in vfork): let go at its first stop.
      if (!ended && WIFSTOPPED(status)) let_go_late(tid, status);
      if (ended) releasing_.erase(tid);
      return;
    }
    if (ended) {
      member->threads.erase(tid);
      owners_.erase(tid);
      return;
    }
    if (!WIFSTOPPED(status)) return;
    Thread& thread = member->threads[tid];
    thread.in_stop = true;
    int event = status >> 16;
    if (event == PTRACE_EVENT_CLONE) {
      unsigned long made = 0;
      if (::ptrace(PTRACE_GETEVENTMSG, tid, nullptr, &made) == 0 && made > 0) {
        member->threads.try_emplace(static_cast<pid_t>(made));
        owners_[static_cast<pid_t>(made)] = owner->second;
      }
    } else if (event == 0) {
      thread.signal = WSTOPSIG(status);
    }
  }

  // A stop of a thread no hold keeps: one let go before it stopped, or a thread made whose
  // maker's report is still to come. The first goes now; the second joins its process's hold.
  void let_go_late(pid_t tid, int status) {
    auto leaving = releasing_.find(tid);
    if (leaving == releasing_.end()) {
      if (std::optional<Key> key = member_of_thread(tid)) {
        Thread& thread = members_[*key].threads[tid];
        thread.in_stop = true;
        owners_[tid] = *key;
        return;
      }
    }
    int signal = (status >> 16) == 0 ? WSTOPSIG(status) : 0;
    if (leaving != releasing_.end()) {
      if (signal == 0) signal = leaving->second.signal;
      releasing_.erase(leaving);
    }
    detach(tid, signal);
  }

  // The hold of the process the thread belongs to, if one holds it.
  std::optional<Key> member_of_thread(pid_t tid) {
    std::ifstream status("/proc/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (!line.starts_with("Tgid:")) continue;
      uint32_t pid = static_cast<uint32_t>(std::strtoul(line.c_str() + 5, nullptr, 10));
      auto found = members_.lower_bound({pid, 0});
      if (found != members_.end() && found->first.first == pid) return found->first;
      return std::nullopt;
    }
    return std::nullopt;
  }

  static bool detach(pid_t tid, int signal) {
    if (signal == SIGCONT || is_stop_signal(signal)) signal = 0;
    return ::ptrace(PTRACE_DETACH, tid, nullptr,
                    reinterpret_cast<void*>(static_cast<long>(signal))) == 0;
  }

  // Whether the holds need a look every few milliseconds: a process stopped again, or a thread
  // let go that has still to stop.
  bool needs_looks() const {
    if (!releasing_.empty()) return true;
    for (const auto& [key, member] : members_)
      if (!member.traced) return true;
    return false;
  }

  void look_at_members() {
    collect();
    for (auto it = members_.begin(); it != members_.end();) {
      Member& member = it->second;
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
    for (const auto& [tid, thread] : member.threads) {
      auto owner = owners_.find(tid);
      if (owner != owners_.end() && owner->second == key) owners_.erase(owner);
    }
    set_status(key, HoldKind::none);
  }

  // Ends the hold: each thread in a stop is let go with the signal it stopped for; one that
  // runs is asked to stop first (the kernel lets a tracee go only from a stop). One that does
  // not stop in time (it waits in vfork for its child) is let go at its first stop, so that no
  // thread stays stopped or traced once its process is released.
  void release(const Key& key, bool leave_stopped) {
    auto found = members_.find(key);
    if (found == members_.end()) {
      if (!frozen_.contains(key)) set_status(key, HoldKind::none);
      return;
    }
    Member& member = found->second;
    // Sent before the threads are let go, it also drops a SIGCONT still to be delivered.
    if (leave_stopped) pidfd_signal(member.pidfd, SIGSTOP);
    collect();
    for (auto& [tid, thread] : member.threads) {
      if (!thread.in_stop) ::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr);
    }
    auto until = std::chrono::steady_clock::now() + kStopWait;
    while (!all_in_stop(member) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      collect();
    }
    for (auto& [tid, thread] : member.threads) {
      if (!(thread.in_stop && detach(tid, thread.signal))) releasing_[tid] = thread;
    }
    forget(key, member);
    members_.erase(found);
  }

  static bool all_in_stop(const Member& member) {
    for (const auto& [tid, thread] : member.threads)
      if (!thread.in_stop) return false;
    return true;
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
  bool group_named_ = false;  // a frozen cgroup was named: pauses may be frozen
  bool freeze_new_ = false;   // new pauses freeze (where the machine has a freezer)
  // The holding thread's alone.
  std::map<Key, Member> members_;
  std::map<pid_t, Key> owners_;        // the hold each traced thread belongs to
  std::map<pid_t, Thread> releasing_;  // threads let go that had not stopped yet
  std::optional<FreezeGroup> group_;
  std::map<Key, std::string> frozen_;  // frozen in this run, with the cgroup each came from
  HolderProcess holder_;
};

}  // namespace

void hold_pause(uint32_t pid, uint64_t start, int pidfd) {
  Holds::instance().hold({pid, start}, pidfd);
}

void settle_holds() {
  Holds::instance().settle();
}

void use_freeze_group(const std::string& name, bool freeze_new,
                      const std::vector<std::pair<uint32_t, uint64_t>>& listed) {
  Holds::instance().use_group(name, freeze_new, listed);
}

PutBack let_go_pause(uint32_t pid, uint64_t start, bool leave_stopped, const std::string& origin) {
  return Holds::instance().let_go({pid, start}, leave_stopped, origin);
}

std::string freeze_origin(uint32_t pid) {
  return Holds::instance().origin_of(pid);
}

void end_pause(uint32_t pid, uint64_t start) {
  Holds::instance().end_frozen({pid, start});
}

HoldKind pause_hold(uint32_t pid, uint64_t start) { return Holds::instance().kind({pid, start}); }

}  // namespace brevant::platform::linux_backend
