#include "main/main.h"

namespace brevant {

Result<int> command_update(const std::string&, Args) {
  return fail("the update command is not available in this build yet.");
}

}  // namespace brevant
