// The self-update thread of a running agent: a check now and then, and after an install the
// request to stop and start the new version; then the restart itself.
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/console.h"
#include "base/decimal_number.h"
#include "base/process_flags.h"
#include "base/unicode.h"
#include "platform/platform.h"
#include "update/update.h"
#include "watch/watch.h"

namespace brevant {
namespace {

constexpr double kDefaultDelay = 600;
constexpr double kCheckPeriod = 21600;
constexpr double kLowSpread = 0.6;
constexpr double kHighSpread = 1.4;
constexpr std::string_view kTaskRun = "ping -n 4 127.0.0.1 >nul & schtasks /Run /TN brevant";

void wait_seconds(double seconds) {
  platform::clock().sleep_for(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
}

}  // namespace

double update_delay(const std::optional<std::string>& value) {
  if (!value || !is_valid_utf8(*value)) return kDefaultDelay;
  auto seconds = parse_decimal_number(*value);
  // The longest wait the clock can hold, with the spread applied.
  const double longest =
      static_cast<double>(std::numeric_limits<int64_t>::max()) / 1e9 / kHighSpread;
  if (!seconds || !std::isfinite(*seconds) || *seconds < 0 || *seconds >= longest) {
    return kDefaultDelay;
  }
  return *seconds;
}

void run_update_loop_with(double delay, const UpdateLoopParts& parts) {
  parts.wait(delay * random_between(kLowSpread, kHighSpread));
  std::string last_failure;
  for (;;) {
    UpdateOutcome outcome = parts.apply(update_base());
    if (const auto* installed = std::get_if<Installed>(&outcome)) {
      print_line("brevant: updated itself from " + std::string(kRunningVersion) + " to " +
                 installed->version_text + "; starting the new version");
      restart_after_update.exchange(true);
      stop_requested.exchange(true);
      return;
    }
    if (const auto* failed = std::get_if<UpdateFailed>(&outcome)) {
      if (failed->text != last_failure) {
        print_error_line("brevant: could not update itself: " + failed->text);
        last_failure = failed->text;
      }
    } else {
      last_failure.clear();
    }
    parts.wait(kCheckPeriod * random_between(kLowSpread, kHighSpread));
  }
}

void run_update_loop(double delay) {
  run_update_loop_with(delay,
                       {[](std::string_view base) { return apply_update(base); }, wait_seconds});
}

void start_update_thread() {
  double delay = update_delay(platform::environment().get("BREVANT_UPDATE_AFTER"));
  // Without the thread the agent runs without updates; nothing is said.
  (void)start_detached_thread("brevant-update", [delay] { run_update_loop(delay); });
}

void start_new_version(const std::string& program, const std::vector<std::string>& arguments) {
  std::vector<std::string> words;
  if (task_installed()) {
    // The pause lets this process end before the task starts the program again.
    words = {"cmd.exe", "/c", std::string(kTaskRun)};
  } else {
    words = {program};
    words.insert(words.end(), arguments.begin(), arguments.end());
  }
  Status started = platform::programs().start_detached(words);
  if (!started)
    print_error_line("brevant: the new version could not be started: " + started.error());
}

}  // namespace brevant
