#include "fakes/fake_platform.h"

namespace brevant::fakes {

FakePlatform::FakePlatform()
    : table_{&clock,     &random,   &environment, &system,  &files,
             &processes, &programs, &network,     &registry},
      scope_(table_) {}

}  // namespace brevant::fakes
