// A stand-in network for the exchange's time: a name with many addresses, each silent.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace brevant::testing {

// A resolver that gives the listed addresses after `resolving` (on the current clock), and
// connects that each record their time-out and end as a silent address does: after all of it,
// with a time-out. With `through` set they go to that network instead.
class SilentAddresses final : public platform::Network {
 public:
  SilentAddresses(std::vector<std::string> addresses, std::chrono::nanoseconds resolving,
                  platform::Network* through = nullptr)
      : addresses_(std::move(addresses)), resolving_(resolving), through_(through) {}

  std::optional<std::string> tcp_table(platform::AddressFamily) override { return std::nullopt; }
  Result<std::vector<std::string>> resolve(const std::string&, uint16_t) override {
    platform::clock().sleep_for(resolving_);
    return addresses_;
  }
  Result<std::unique_ptr<platform::Stream>> connect(const std::string& address, uint16_t port,
                                                    std::chrono::seconds timeout) override {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      timeouts_.push_back(timeout);
    }
    if (through_ != nullptr) return through_->connect(address, port, timeout);
    platform::clock().sleep_for(timeout);
    return brevant::fail("Connection timed out (os error 110)");
  }
  std::vector<std::chrono::milliseconds> timeouts() {
    std::lock_guard<std::mutex> hold(mutex_);
    return timeouts_;
  }

 private:
  std::vector<std::string> addresses_;
  std::chrono::nanoseconds resolving_;
  platform::Network* through_;
  std::mutex mutex_;
  std::vector<std::chrono::milliseconds> timeouts_;
};

}  // namespace brevant::testing
