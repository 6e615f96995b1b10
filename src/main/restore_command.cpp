#include "main/main.h"

namespace brevant {

Result<int> command_restore(const std::string&, Args) {
  return fail("the restore command is not available in this build yet.");
}

}  // namespace brevant
