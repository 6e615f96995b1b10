// Fake registry: empty. Filled in with the startup entries' tests.
#pragma once

#include "platform/platform.h"

namespace brevant::fakes {

class FakeRegistry final : public platform::Registry {
 public:
  std::optional<std::vector<std::string>> subkeys(platform::RegistryHive,
                                                  const std::string&) override {
    return std::nullopt;
  }
  std::optional<std::vector<platform::RegistryValue>> values(platform::RegistryHive,
                                                             const std::string&) override {
    return std::nullopt;
  }
};

}  // namespace brevant::fakes
