/*
 * Answers the command with a fixed failure, whatever its arguments are.
 */
#include "main/main.h"

namespace brevant {

Result<int> command_stop(const std::string&, Args) {
  return fail("the stop command is not available in this build yet.");
}

}  // namespace brevant
