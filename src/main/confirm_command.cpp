#include "main/main.h"

namespace brevant {

Result<int> command_confirm(const std::string&, Args) {
  return fail("the confirm command is not available in this build yet.");
}

}  // namespace brevant
