/*
 * Looks up environment variables and hands out copies, so a later change to the environment leaves
 * them alone.
 */
#include <cstdlib>

#include "platform/linux/backend.h"

namespace brevant::platform::linux_backend {
namespace {

class LinuxEnvironment final : public Environment {
 public:
  std::optional<std::string> get(std::string_view name) override {
    // getenv needs a terminating zero, which a view may lack.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  }
};

}  // namespace

Environment& environment() {
  static LinuxEnvironment* const instance = new LinuxEnvironment;
  return *instance;
}

}  // namespace brevant::platform::linux_backend
