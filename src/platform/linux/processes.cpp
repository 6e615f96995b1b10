#include "platform/linux/backend.h"

namespace brevant::platform::linux_backend {
namespace {

// Filled in with the process table: /proc readers, pidfd actions.
class LinuxProcesses final : public Processes {
 public:
  std::optional<std::vector<ProcessRow>> list_rows() override { return std::nullopt; }
  std::optional<std::vector<uint32_t>> list_pids() override { return std::nullopt; }
  ImageAndStart image_and_start(uint32_t) override { return {}; }
  std::optional<uint32_t> parent_pid(uint32_t) override { return std::nullopt; }
  std::optional<std::string> command_line(uint32_t) override { return std::nullopt; }
  ProcessActionResult suspend(uint32_t, uint64_t) override { return ProcessActionResult::failed; }
  ProcessActionResult resume(uint32_t, uint64_t) override { return ProcessActionResult::failed; }
  ProcessActionResult terminate(uint32_t, uint64_t, uint32_t) override {
    return ProcessActionResult::failed;
  }
};

}  // namespace

Processes& processes() {
  static LinuxProcesses* const instance = new LinuxProcesses;
  return *instance;
}

}  // namespace brevant::platform::linux_backend
