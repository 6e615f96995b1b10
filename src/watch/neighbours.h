// The neighbours the watch session hands the watch state: the clean-up, startup-entry and web
// watch functions of this build.
#pragma once

#include "watch/state/neighbours.h"

namespace brevant {

Neighbours built_neighbours();

}  // namespace brevant
