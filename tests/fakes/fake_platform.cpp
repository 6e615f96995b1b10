#include "fakes/fake_platform.h"

#include "win/win.h"

namespace brevant::fakes {

FakePlatform::FakePlatform()
    : table_{&clock,     &random,   &environment, &system,  &files,
             &processes, &programs, &network,     &registry},
      scope_(table_) {
  // The process cache outlives a test: left as an earlier test filled it, it would give a pid
  // used again here that test's start. Listing this machine's empty table empties it.
  (void)list_processes();
}

}  // namespace brevant::fakes
