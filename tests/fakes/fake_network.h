// Fake network. Filled in with the connection tables' tests.
#pragma once

#include "platform/platform.h"

namespace brevant::fakes {

class FakeNetwork final : public platform::Network {
 public:
  std::optional<std::string> tcp_table(platform::AddressFamily) override { return std::nullopt; }
  Result<std::vector<std::string>> resolve(const std::string&, uint16_t) override {
    return brevant::fail("no such host");
  }
  Result<std::unique_ptr<platform::Stream>> connect(const std::string&, uint16_t,
                                                    std::chrono::seconds) override {
    return brevant::fail("connection refused");
  }
};

}  // namespace brevant::fakes
