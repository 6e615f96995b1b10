// Fake processes: an in-memory process table. Filled in with the process table's tests.
#pragma once

#include "platform/platform.h"

namespace brevant::fakes {

class FakeProcesses final : public platform::Processes {
 public:
  std::optional<std::vector<platform::ProcessRow>> list_rows() override { return std::nullopt; }
  std::optional<std::vector<uint32_t>> list_pids() override { return std::nullopt; }
  platform::ImageAndStart image_and_start(uint32_t) override { return {}; }
  std::optional<uint32_t> parent_pid(uint32_t) override { return std::nullopt; }
  std::optional<std::string> command_line(uint32_t) override { return std::nullopt; }
  platform::ProcessActionResult suspend(uint32_t, uint64_t) override {
    return platform::ProcessActionResult::gone;
  }
  platform::ProcessActionResult resume(uint32_t, uint64_t) override {
    return platform::ProcessActionResult::gone;
  }
  platform::ProcessActionResult terminate(uint32_t, uint64_t, uint32_t) override {
    return platform::ProcessActionResult::gone;
  }
};

}  // namespace brevant::fakes
