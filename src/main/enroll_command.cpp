#include "main/main.h"

namespace brevant {

Result<int> command_enroll(const std::string&, Args) {
  return fail("the enroll command is not available in this build yet.");
}

}  // namespace brevant
