#include "platform/linux/backend.h"

namespace brevant::platform::linux_backend {
namespace {

// Filled in with the runner of external programs: posix_spawn with an output pipe.
class LinuxPrograms final : public Programs {
 public:
  Result<StartedProgram> start_hidden(const std::vector<std::string>&) override {
    return fail("starting programs is not available yet");
  }
  Status start_detached(const std::vector<std::string>&) override {
    return fail("starting programs is not available yet");
  }
};

}  // namespace

Programs& programs() {
  static LinuxPrograms* const instance = new LinuxPrograms;
  return *instance;
}

}  // namespace brevant::platform::linux_backend
