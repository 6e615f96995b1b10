#include <cstdio>
#include <cstdlib>

#include "agent/agent.h"
#include "agent/enrolled.h"
#include "base/decimal_number.h"
#include "base/environment.h"
#include "base/process_flags.h"
#include "main/main.h"
#include "platform/platform.h"
#include "update/update.h"
#include "watch/watch.h"

namespace brevant {
namespace {

Result<std::string> on_off(Args args, std::string_view name, std::optional<std::string> fallback,
                           std::string_view error) {
  auto found = option_value(args, name);
  if (!found) return fail(found.error());
  std::string value = found->has_value() ? **found : fallback.value_or(default_on());
  if (value != "on" && value != "off") return fail(std::string(error));
  return value;
}

// A decimal number of hours, finite and not negative.
std::optional<double> parse_hours(const std::string& text) {
  std::optional<double> value = parse_decimal_number(text);
  if (!value || *value < 0) return std::nullopt;
  return value;
}

// Ends the process once the run loop has returned. The watch's threads still run and use shared
// objects (compiled patterns, tables); static destructors must not pull those from under them.
// An update's two renames are never cut in half by the end of the process.
[[noreturn]] void end_run(int status) {
  std::lock_guard<std::mutex> swapping(program_swap_guard());
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace

Result<int> run_agent(const std::string& state, const std::string& mode, bool clean) {
  auto credential = load_credential(state);
  if (!credential) return fail(credential.error());
  if (*credential) return run_enrolled(state, **credential, clean);
  return run_standalone(state, mode, clean);
}

Result<int> command_run(const std::string& state, Args args) {
  return command_run_restartable(state, args, {});
}

Result<int> command_run_restartable(const std::string& state, Args args,
                                    const std::vector<std::string>& command_line) {
  auto clean = on_off(args, "--clean", env_text("KESTRANE_CLEAN"), "--clean is on or off.");
  if (!clean) return fail(clean.error());
  auto update = on_off(args, "--update", update_fallback(std::nullopt), "--update is on or off.");
  if (!update) return fail(update.error());
  auto found_learn = option_value(args, "--learn");
  if (!found_learn) return fail(found_learn.error());
  auto hours = parse_hours(learn_hours_fallback(*found_learn).value_or(default_learn_hours()));
  if (!hours) return fail("--learn is a number of hours, 0 for none.");
  learn_hours = std::max(*hours, 0.0);
  auto mode = mode_option(args);
  if (!mode) return fail(mode.error());
  std::optional<std::string> program = platform::system().own_path();
  if (*update == "on") start_update_thread();
  bool clean_up = *clean != "off";
  Result<int> status = run_agent(state, *mode, clean_up);
  if (!status) return status;
  if (program && restart_after_update.load()) start_new_version(*program, command_line);
  end_run(*status);
}

}  // namespace brevant
