#include "main/main.h"

namespace brevant {

Result<int> command_cases(const std::string&, Args) {
  return fail("the cases command is not available in this build yet.");
}

}  // namespace brevant
