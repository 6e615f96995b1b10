/*
 * Asks schtasks for the task; no result within the limit means false.
 */
#include "update/update.h"
#include "win/win.h"

namespace brevant {

bool task_installed() {
  return run_with_timeout({"schtasks.exe", "/Query", "/TN", "brevant"}, kSchtasksLimitSeconds)
      .has_value();
}

}  // namespace brevant
