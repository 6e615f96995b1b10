// Fake external programs: scripted behaviour per program name on the fake clock, and a record
// of every start.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace brevant::fakes {

struct FakeProgram {
  std::string output{};  // what it writes to its standard output
  uint32_t exit_code = 0;
  // How long it runs on the fake clock before it exits; runs until ended when `forever`.
  std::chrono::nanoseconds runs_for{0};
  bool forever = false;
  // A program of its own keeps the output pipe open after this one has ended: reads wait
  // until interrupted.
  bool output_stays_open = false;
  // Reading the output fails after the output was given.
  bool read_fails = false;
};

class FakePrograms final : public platform::Programs {
 public:
  // Programs not scripted fail to start.
  void script(std::string program, FakeProgram behaviour);
  // A program whose behaviour depends on its words (one answer per PowerShell script, say):
  // the function is called at each start, outside the fake's lock, and wins over `script`.
  using Responder = std::function<FakeProgram(const std::vector<std::string>& words)>;
  void respond(std::string program, Responder answer);
  // The words of every start, in order.
  std::vector<std::vector<std::string>> starts();
  // Exit codes asked for by terminate, in order.
  std::vector<uint32_t> terminations();

  Result<platform::StartedProgram> start_hidden(const std::vector<std::string>& words) override;
  Status start_detached(const std::vector<std::string>& words) override;

 private:
  friend class FakeChild;
  void note_termination(uint32_t exit_code);

  std::mutex mutex_;
  std::map<std::string, FakeProgram> scripts_;
  std::map<std::string, Responder> responders_;
  std::vector<std::vector<std::string>> starts_;
  std::vector<uint32_t> terminations_;
};

}  // namespace brevant::fakes
