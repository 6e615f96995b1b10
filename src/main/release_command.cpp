/*
 * Answers the release command with a fixed error, whatever its arguments.
 */
#include "main/main.h"

namespace brevant {

Result<int> command_release(const std::string&, Args) {
  return fail("the release command is not available in this build yet.");
}

}  // namespace brevant
