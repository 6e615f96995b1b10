#include <memory>
#include <system_error>
#include <thread>

#include "base/unicode.h"
#include "win/win.h"

namespace brevant {
namespace {

constexpr std::chrono::milliseconds kPollInterval{5};

// The thread that drains one program's output. The program's end, or its being ended, stops
// the reading through the pipe's interrupt: what the program wrote is in the pipe by then, and
// a program of its own that kept the pipe open cannot hold the caller. The thread is always
// joined, so nothing outlives the call.
class OutputReader {
 public:
  explicit OutputReader(std::shared_ptr<platform::OutputPipe> pipe) : pipe_(std::move(pipe)) {
    thread_ = std::thread([this] {
      try {
        bytes_ = read_child_output(*pipe_);
      } catch (...) {
        failed_ = true;
      }
    });
  }
  ~OutputReader() { stop(); }
  OutputReader(const OutputReader&) = delete;
  OutputReader& operator=(const OutputReader&) = delete;

  // Stops the reading and gives the bytes; nothing when the reader failed.
  std::optional<std::string> finish() {
    stop();
    if (failed_) return std::nullopt;
    return std::move(bytes_);
  }

 private:
  void stop() {
    if (!thread_.joinable()) return;
    pipe_->interrupt();
    thread_.join();
  }

  std::shared_ptr<platform::OutputPipe> pipe_;
  std::string bytes_;
  bool failed_ = false;
  std::thread thread_;
};

}  // namespace

std::string read_child_output(platform::OutputPipe& pipe) {
  std::string bytes;
  auto chunk = std::make_unique<char[]>(65536);
  for (;;) {
    Result<std::size_t> got = pipe.read(chunk.get(), 65536);
    if (!got || *got == 0) break;  // an error ends the reading; what was read stands
    std::size_t room = kProgramOutputCap - bytes.size();
    bytes.append(chunk.get(), *got < room ? *got : room);
  }
  return bytes;
}

std::optional<std::string> run_with_timeout(const std::vector<std::string>& words,
                                            uint32_t limit_seconds) {
  Result<platform::StartedProgram> started = platform::programs().start_hidden(words);
  if (!started) return std::nullopt;
  std::unique_ptr<platform::ChildProcess> child = std::move(started->process);
  std::shared_ptr<platform::OutputPipe> pipe = std::move(started->output);

  std::optional<OutputReader> reader;
  try {
    reader.emplace(pipe);
  } catch (const std::system_error&) {
    child->terminate(1);
    child->wait();
    return std::nullopt;
  }

  platform::Clock& clock = platform::clock();
  const auto begin = clock.monotonic_now();
  const auto limit = std::chrono::seconds(limit_seconds);
  for (;;) {
    platform::ChildStatus status = child->poll();
    if (status.state == platform::ChildState::running) {
      if (clock.monotonic_now() - begin > limit) {
        // Whether or not ending it worked (it may have just ended), wait until it is gone.
        child->terminate(1);
        child->wait();
        return std::nullopt;
      }
      clock.sleep_for(kPollInterval);
      continue;
    }
    if (status.state == platform::ChildState::failed) return std::nullopt;
    std::optional<std::string> bytes = reader->finish();
    if (!bytes || status.exit_code != 0) return std::nullopt;
    return std::string(trim_white_space(decode_lossy(*bytes)));
  }
}

}  // namespace brevant
