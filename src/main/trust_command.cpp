#include "main/main.h"

namespace brevant {

Result<int> command_trust(const std::string&, Args) {
  return fail("the trust command is not available in this build yet.");
}

}  // namespace brevant
