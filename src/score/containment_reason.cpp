// Whether the agent may act against a judged program, and why.
#include <algorithm>
#include <array>

#include "score/score.h"

namespace brevant {
namespace {

// The views point at string literals in the table below, so they stay valid for the whole run.
// Kinds are matched against the whole of `Signal::id`.
struct ContainmentRule {
  std::array<std::string_view, 2> kinds;  // all required; an empty second kind stands for none
  std::string_view reason;
};

// Combinations of signals that are a known attack, tried in this order.
constexpr ContainmentRule CONTAINMENT_RULES[] = {
    {{"shell_from_web_server", "risky_command_line"},
     "a web server started a shell with a download-and-run or reverse-shell command"},
    {{"shell_from_web_server", "discovery_command"},
     "a web server started a shell that is exploring the machine"},
    {{"shell_from_web_server", "agent_command_stream"},
     "a web server is running a stream of commands at machine pace"},
    {{"script_from_document", "agent_command_stream"},
     "a document or mail program is running a stream of commands at machine pace"},
    {{"script_from_document", "risky_command_line"},
     "a document, mail or browser program started a script with a download-and-run command"},
    {{"script_from_shortcut", "risky_command_line"},
     "a shortcut or pasted command started a download-and-run script"},
    {{"program_from_attachment", "fresh_file"},
     "a program that just arrived was started from a mail or archive program"},
    {{"advisory_indicator", "runs_from_temp"},
     "a program in a temporary folder connected to an address listed in FBI FLASH-20261113-001"},
    {{"advisory_indicator", "unsigned_program"},
     "an unsigned program connected to an address listed in FBI FLASH-20261113-001"},
    {{"fleet_indicator", "runs_from_temp"},
     "a program in a temporary folder connected to an address another of your machines was "
     "attacked through"},
    {{"fleet_indicator", "unsigned_program"},
     "an unsigned program connected to an address another of your machines was attacked through"},
    {{"shell_from_web_server", "learned_attack_shape"},
     "a service that was just used for an attack started a command it does not normally run"},
    {{"credential_theft_tool", ""}, "a credential theft command is running"},
    {{"remote_session_shell", "directory_recon"}, "a remote session is mapping the domain"},
};

// Evidence that is never reason enough to act against the program itself.
constexpr std::string_view NO_CONTAINMENT_KINDS[] = {
    "antivirus_detection",     "inbound_advisory_indicator", "remote_access_burst",
    "inbound_tor_exit",        "inbound_from_suspect_peer",  "kerberoast_pattern",
    "dcsync_pattern",          "logon_failure_burst",        "audit_log_cleared",
    "privileged_group_change",
};

}  // namespace

// An empty result means there is no reason to act. Two vetoes come first, then tool misuse, the
// rule table and last the hostile level; a check moved above the vetoes would answer for programs
// they exclude.
std::string containment_reason(const Assessment& assessment) {
  const auto& signals = assessment.signals;
  // Points do not matter here: the signal's presence alone ends the check, even at zero, unlike
  // the kinds tested through `positive`.
  if (std::any_of(signals.begin(), signals.end(),
                  [](const Signal& s) { return s.id == "installed_program"; })) {
    return "";
  }
  auto positive = [&](std::string_view kind) {
    return std::any_of(signals.begin(), signals.end(),
                       [&](const Signal& s) { return s.points >= 1 && s.id == kind; });
  };
  // One such signal with a point is enough, whatever else was found: `shell_from_web_server` and
  // `risky_command_line` at 5 each, with `logon_failure_burst` at 1, still give an empty result.
  if (std::any_of(std::begin(NO_CONTAINMENT_KINDS), std::end(NO_CONTAINMENT_KINDS), positive))
    return "";

  // A misuse signal at 3 points is passed over, one at 4 is taken. Both conditions sit in the
  // search so that a weak signal does not hide a stronger one after it.
  auto misuse = std::find_if(signals.begin(), signals.end(), [](const Signal& s) {
    return s.id == "system_tool_misuse" && s.points > 3;
  });
  // At another level this does not end the check: the rules below are still tried.
  if (misuse != signals.end() && (assessment.level == "SUSPECT" || assessment.level == "HOSTILE")) {
    return "a Windows system tool is being used the way a malware loader uses one";
  }

  // The level plays no part in these rules. The first match wins, so a web server's shell with
  // both `risky_command_line` and `discovery_command` gets the text of the first row.
  for (const ContainmentRule& rule : CONTAINMENT_RULES) {
    if (positive(rule.kinds[0]) && (rule.kinds[1].empty() || positive(rule.kinds[1]))) {
      return std::string(rule.reason);
    }
  }

  // Reached when no rule matched, so the level alone decides. Categories `a` and `b` give a text
  // ending in `on a, b`.
  if (assessment.level == "HOSTILE") {
    std::string reason = "it reached the hostile level on ";
    for (std::size_t i = 0; i < assessment.categories.size(); ++i) {
      if (i > 0) reason += ", ";
      reason += assessment.categories[i];
    }
    return reason;
  }
  return "";
}

}  // namespace brevant
