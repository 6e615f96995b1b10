// The fake platform: in-memory pieces with a settable clock, installed for a test's scope.
//
//   FakePlatform fake;            // installs itself; the real backend comes back at scope end
//   fake.clock.set_unix(1700000000.0);
//   fake.environment.set("KESTRANE_MODE", "pause");
#pragma once

#include "fakes/fake_basics.h"
#include "fakes/fake_files.h"
#include "fakes/fake_network.h"
#include "fakes/fake_processes.h"
#include "fakes/fake_programs.h"
#include "fakes/fake_registry.h"
#include "platform/platform.h"

namespace brevant::fakes {

class FakePlatform {
 public:
  FakePlatform();
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  FakeClock clock;
  FakeRandom random;
  FakeEnvironment environment;
  FakeSystem system;
  FakeFiles files;
  FakeProcesses processes;
  FakePrograms programs;
  FakeNetwork network;
  FakeRegistry registry;

 private:
  platform::Platform table_;
  platform::ScopedPlatform scope_;
};

}  // namespace brevant::fakes
