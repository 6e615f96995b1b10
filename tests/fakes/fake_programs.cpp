/*
 * Plays external programs from memory instead of starting real ones. start_hidden looks up the
 * first word and hands back a FakeChild and a FakeOutputPipe, each with its own copy of the
 * behaviour. The child derives its state from the platform clock, while the pipe gives out the
 * scripted output and then ends, fails or waits. The two share no state, so ending the child does
 * not release a waiting reader; only interrupt() does. The child reports terminations to its
 * FakePrograms, which must therefore outlive it.
 */
#include "fakes/fake_programs.h"

#include <condition_variable>

namespace brevant::fakes {

class FakeChild final : public platform::ChildProcess {
 public:
  FakeChild(FakePrograms& owner, FakeProgram behaviour)
      : owner_(owner),
        behaviour_(std::move(behaviour)),
        started_(platform::clock().monotonic_now()) {}

  platform::ChildStatus poll() override {
    // Once a code is stored it is final, whether the program ran out or was terminated.
    if (ended_code_) return {platform::ChildState::exited, *ended_code_};
    bool done =
        !behaviour_.forever && platform::clock().monotonic_now() - started_ >= behaviour_.runs_for;
    if (!done) return {platform::ChildState::running, 0};
    ended_code_ = behaviour_.exit_code;
    return {platform::ChildState::exited, *ended_code_};
  }
  bool terminate(uint32_t exit_code) override {
    // Polling first lets a program whose time is up keep its own code: with runs_for at 5 ms,
    // terminate(9) at 6 ms returns false and records nothing.
    if (poll().state != platform::ChildState::running) return false;
    ended_code_ = exit_code;
    owner_.note_termination(exit_code);
    return true;
  }
  void wait() override {
    // A program scripted to run forever ends only when ended; waiting for it would hang.
    while (poll().state == platform::ChildState::running && !behaviour_.forever) {
      platform::clock().sleep_for(std::chrono::milliseconds(1));
    }
  }

 private:
  FakePrograms& owner_;
  FakeProgram behaviour_;
  std::chrono::steady_clock::time_point started_;
  std::optional<uint32_t> ended_code_;
};

namespace {

class FakeOutputPipe final : public platform::OutputPipe {
 public:
  explicit FakeOutputPipe(FakeProgram behaviour) : behaviour_(std::move(behaviour)) {}

  Result<std::size_t> read(char* buffer, std::size_t size) override {
    // offset_ never passes the end, so this cannot wrap. Ten bytes read with size 4 come as 4, 4
    // and 2.
    std::size_t left = behaviour_.output.size() - offset_;
    if (left > 0) {
      std::size_t n = left < size ? left : size;
      behaviour_.output.copy(buffer, n, offset_);
      offset_ += n;
      return n;
    }
    if (behaviour_.read_fails) return brevant::fail("injected read failure");
    if (behaviour_.output_stays_open) {
      std::unique_lock<std::mutex> hold(mutex_);
      // The flag is never reset, so an interrupt that came before the read counts too, and later
      // reads return 0 at once.
      interrupted_changed_.wait(hold, [&] { return interrupted_; });
    }
    return 0;
  }

  void interrupt() override {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      interrupted_ = true;
    }
    interrupted_changed_.notify_all();
  }

 private:
  FakeProgram behaviour_;
  std::size_t offset_ = 0;
  std::mutex mutex_;
  std::condition_variable interrupted_changed_;
  bool interrupted_ = false;
};

}  // namespace

void FakePrograms::script(std::string program, FakeProgram behaviour) {
  std::lock_guard<std::mutex> hold(mutex_);
  scripts_[std::move(program)] = std::move(behaviour);
}

void FakePrograms::respond(std::string program, Responder answer) {
  std::lock_guard<std::mutex> hold(mutex_);
  responders_[std::move(program)] = std::move(answer);
}

std::vector<std::vector<std::string>> FakePrograms::starts() {
  std::lock_guard<std::mutex> hold(mutex_);
  return starts_;
}

std::vector<uint32_t> FakePrograms::terminations() {
  std::lock_guard<std::mutex> hold(mutex_);
  return terminations_;
}

void FakePrograms::note_termination(uint32_t exit_code) {
  std::lock_guard<std::mutex> hold(mutex_);
  terminations_.push_back(exit_code);
}

Result<platform::StartedProgram> FakePrograms::start_hidden(const std::vector<std::string>& words) {
  FakeProgram behaviour;
  Responder responder;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // Recorded before the lookup, so starts that fail are listed as well.
    starts_.push_back(words);
    auto answered = words.empty() ? responders_.end() : responders_.find(words[0]);
    auto it = words.empty() ? scripts_.end() : scripts_.find(words[0]);
    if (answered != responders_.end()) {
      responder = answered->second;
    } else if (it != scripts_.end()) {
      behaviour = it->second;
    } else {
      return brevant::fail("No such file or directory");
    }
  }
  // With the lock released, a responder may itself call script or starts; the mutex is not
  // recursive.
  if (responder) behaviour = responder(words);
  platform::StartedProgram started;
  started.process = std::make_unique<FakeChild>(*this, behaviour);
  // The move must come after the child has taken its copy.
  started.output = std::make_unique<FakeOutputPipe>(std::move(behaviour));
  return started;
}

Status FakePrograms::start_detached(const std::vector<std::string>& words) {
  std::lock_guard<std::mutex> hold(mutex_);
  // A detached start is only recorded: no child is made and no responder is called.
  starts_.push_back(words);
  // Like start_hidden: only a scripted program starts.
  if (!words.empty() && (scripts_.contains(words[0]) || responders_.contains(words[0]))) return {};
  return brevant::fail("no such program");
}

}  // namespace brevant::fakes
