#include "main/main.h"

namespace brevant {

Result<int> command_learned(const std::string&, Args) {
  return fail("the learned command is not available in this build yet.");
}

}  // namespace brevant
