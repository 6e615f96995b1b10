#include "watch/neighbours.h"

namespace brevant {

// Each subsystem joins here as it is built; a member left empty does nothing.
Neighbours built_neighbours() {
  Neighbours n;
  return n;
}

}  // namespace brevant
