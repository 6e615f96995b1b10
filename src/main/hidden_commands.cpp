#include "main/main.h"

namespace brevant {

Result<int> command_processes(Args) {
  return fail("the processes command is not available in this build yet.");
}

Result<int> command_score(Args) {
  return fail("the score command is not available in this build yet.");
}

}  // namespace brevant
