#include "platform/linux/backend.h"

namespace brevant::platform::linux_backend {
namespace {

// Filled in with the connection tables (/proc/net/tcp) and the fleet client's sockets.
class LinuxNetwork final : public Network {
 public:
  std::optional<std::string> tcp_table(AddressFamily) override { return std::nullopt; }
  Result<std::vector<std::string>> resolve(const std::string&, uint16_t) override {
    return fail("name resolution is not available yet");
  }
  Result<std::unique_ptr<Stream>> connect(const std::string&, uint16_t,
                                          std::chrono::seconds) override {
    return fail("connections are not available yet");
  }
};

}  // namespace

Network& network() {
  static LinuxNetwork* const instance = new LinuxNetwork;
  return *instance;
}

}  // namespace brevant::platform::linux_backend
