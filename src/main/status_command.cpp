#include "main/main.h"

namespace brevant {

Result<int> command_status(const std::string&, Args) {
  return fail("the status command is not available in this build yet.");
}

}  // namespace brevant
