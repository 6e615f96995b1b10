/*
 * Checks for a newer version or installs it, then restarts the scheduled task so that the new
 * version runs. With `--check` only the update list is fetched and a line printed; otherwise the
 * install comes first and the restart follows only when something was installed. Failures of the
 * fetch or the install are returned as errors with their own text.
 */
#include <thread>

#include "main/main.h"
#include "platform/platform.h"
#include "update/update.h"
#include "win/win.h"

namespace brevant {
namespace {

// Runs the task scheduler with three arguments: true when it ended with code 0.
bool run_schtasks(const std::string& a, const std::string& b, const std::string& c) {
  return run_with_timeout({"schtasks.exe", a, b, c}, kSchtasksLimitSeconds).has_value();
}

std::string newest_line() {
  return "brevant " + std::string(kVersion) + " is the newest version.";
}

Result<int> check_only(const std::string& base) {
  UpdateCheck check = fetch_update_list(base);
  if (!check) return fail(check.error());
  if (std::holds_alternative<NothingNewer>(*check)) {
    print_line(newest_line());
  } else {
    print_line("brevant " + std::get<UpdateList>(*check).version_text + " is out. This is " +
               std::string(kVersion) + ". Install it with: brevant update");
  }
  return 0;
}

// After an install: the agent's task runs the new version, when there is one.
int restart_task() {
  // Without a task there is nothing to restart, and the command ends with 10 instead of 0.
  if (!task_installed()) return 10;
  (void)run_schtasks("/End", "/TN", "brevant");
  // Leaves the ended run time to go away before the task is started again. The result of the end
  // request is ignored, as the task may not have been running.
  platform::clock().sleep_for(std::chrono::seconds(2));
  if (run_schtasks("/Run", "/TN", "brevant")) {
    print_line("The agent was started again on the new version.");
  } else {
    print_line("Start the agent again to run it: schtasks /Run /TN brevant");
  }
  // Also 0 when the start failed: the install is done, and the printed line tells the user how to
  // start the task.
  return 0;
}

}  // namespace

Result<int> command_update(const std::string&, Args args) {
  std::string base = update_base();
  if (has_flag(args, "--check")) return check_only(base);
  UpdateOutcome outcome = apply_update(base);
  // The failure and the nothing-newer case must both be ruled out before `std::get<Installed>`
  // below, which throws when the outcome holds another alternative.
  if (const auto* failure = std::get_if<UpdateFailed>(&outcome)) return fail(failure->text);
  if (std::holds_alternative<NothingNewer>(outcome)) {
    print_line(newest_line());
    return 0;
  }
  print_line("brevant " + std::get<Installed>(outcome).version_text + " is installed (this was " +
             std::string(kVersion) + ").");
  return restart_task();
}

}  // namespace brevant
