#include "main/main.h"

namespace brevant {

Result<int> command_forget(const std::string&, Args) {
  return fail("the forget command is not available in this build yet.");
}

}  // namespace brevant
