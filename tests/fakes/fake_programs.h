// Fake external programs. Filled in with the runner's tests.
#pragma once

#include "platform/platform.h"

namespace brevant::fakes {

class FakePrograms final : public platform::Programs {
 public:
  Result<platform::StartedProgram> start_hidden(const std::vector<std::string>&) override {
    return brevant::fail("no such program");
  }
  Status start_detached(const std::vector<std::string>&) override {
    return brevant::fail("no such program");
  }
};

}  // namespace brevant::fakes
