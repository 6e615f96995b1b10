// Disabling one startup place. The step goes into the case's record before the command runs and
// comes out again when the command fails: a crash in between leaves a step whose undo does no
// harm, never a change nobody can undo. A step that cannot be written down is not carried out.
#include "base/unicode.h"
#include "clean_win/clean_win.h"
#include "win/win.h"

namespace brevant {
namespace {

// The three outcomes differ for the caller: the step itself when the command worked, a failed step
// when the record could not be written, and nothing when the command failed. The step is recorded,
// returned and removed in the same form, so it must be complete before it gets here.
std::optional<CleanupStep> run_recorded(const CleanupContext& context, std::string_view case_id,
                                        CleanupStep step, const std::string& command, double now) {
  if (Status recorded = write_cleanup_record(context.state_folder, case_id, {step}, now);
      !recorded) {
    // The failed step is built from "kind" and "where" alone, so each step passed in needs both; a
    // missing one becomes empty text.
    return failed_step(json_text(step, "kind").value_or(""), json_text(step, "where").value_or(""),
                       recorded.error());
  }
  if (run_powershell_checked(command)) return step;
  remove_cleanup_step(context.state_folder, case_id, step, now);
  return std::nullopt;
}

// Compares whole names without regard to case, as Windows does for service names:
// "Brevant-Service" matches, "brevant2" does not.
bool is_own_service(std::string_view name) {
  std::string lower = to_lower(name);
  return lower == "brevant" || lower == "brevant-service";
}

// A task's path ends in a backslash, so path and name simply join: "\" and "Brevant" give
// "\brevant". A task of that name in a subfolder, "\Tools\" for instance, does not match.
bool is_own_task(std::string_view path, std::string_view name) {
  return to_lower(std::string(path) + std::string(name)) == "\\brevant";
}

}  // namespace

std::optional<CleanupStep> disable_run_value(const CleanupContext& context,
                                             std::string_view case_id, const std::string& key,
                                             const std::string& name, const std::string& value,
                                             bool expand, double now) {
  // Removing the value destroys its data, so the step keeps the text and whether it was of the
  // expanding kind; an undo has nowhere else to read them from.
  CleanupStep step = {{"do", "run"},
                      {"kind", "startup entry"},
                      {"where", key + " : " + name},
                      {"key", key},
                      {"name", name},
                      {"value", value},
                      {"expand", expand}};
  // -LiteralPath takes the key as it stands, so a "*" or "[" in it is no wildcard.
  std::string command = "Remove-ItemProperty -LiteralPath " + q(key) + " -Name " + qn(name);
  return run_recorded(context, case_id, std::move(step), command, now);
}

std::optional<CleanupStep> disable_task(const CleanupContext& context, std::string_view case_id,
                                        const std::string& path, const std::string& name,
                                        double now) {
  // Refused before anything is recorded; the caller sees the same empty result as after a failed
  // command.
  if (is_own_task(path, name)) return std::nullopt;
  CleanupStep step = {{"do", "task"},
                      {"kind", "scheduled task"},
                      {"where", path + name},
                      {"path", path},
                      {"name", name}};
  std::string command =
      "Disable-ScheduledTask -TaskPath " + q(path) + " -TaskName " + q(name) + " | Out-Null";
  return run_recorded(context, case_id, std::move(step), command, now);
}

std::optional<CleanupStep> disable_service(const CleanupContext& context, std::string_view case_id,
                                           const std::string& name, const std::string& start,
                                           double now) {
  if (is_own_service(name)) return std::nullopt;
  // Win32_Service reports an automatic start as "Auto", while Set-Service spells it "Automatic",
  // so the start mode is translated here: "Auto" is recorded as "Automatic", "Manual" stays.
  CleanupStep step = {{"do", "service"},
                      {"kind", "service"},
                      {"where", name},
                      {"name", name},
                      {"start", start == "Manual" ? "Manual" : "Automatic"}};
  // Disabling does not end a running service, hence the stop first. An error of the stop is
  // silenced so that Set-Service still runs and the service at least does not start again.
  std::string command = "Stop-Service -Name " + qn(name) +
                        " -Force -ErrorAction SilentlyContinue; Set-Service -Name " + q(name) +
                        " -StartupType Disabled";
  return run_recorded(context, case_id, std::move(step), command, now);
}

}  // namespace brevant
