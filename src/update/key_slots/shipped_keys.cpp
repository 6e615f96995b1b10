// The shipped program's update keys: the release key of the build settings, and nothing else.
#include "update/update.h"

namespace brevant {

std::array<std::string_view, 2> update_key_slots() {
  return {BREVANT_UPDATE_KEY, ""};
}

}  // namespace brevant
