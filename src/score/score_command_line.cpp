// How the program was started and what its command line asks for.
#include "score/score_steps.h"

namespace brevant::scoring {
namespace {

// The labels of a rule table as one text, for the command-line sentences.
std::string joined_labels(std::span<const std::string_view> labels) {
  // The limit equals the number of labels, so none is left out; an empty list gives an empty text.
  return join_first(labels, labels.size());
}

}  // namespace

// Tests the program's own name for being a script tool and its origin for being an everyday
// program. The origin is the recorded one, or the parent's name when none was recorded.
void raise_script_from_document(Judgement& j) {
  if (j.script_tool && is_everyday_program(j.origin_name)) {
    j.raise("script_from_document", 3, "lineage",
            fill_placeholders("A script or download tool was started by {}.", {j.origin}));
  }
}

// Besides its signal, this step sets web_shell and remote_session, which the discovery, agent,
// remote-session and metadata steps read. It has to run before them, or they would see the values
// from before this step.
void raise_shell_from_web_server(Judgement& j) {
  // A web server that starts another web server process is not a shell, so names with a web server
  // prefix are left out.
  if (j.script_capable && !WEB_SERVER_PREFIXES.starts(j.name)) {
    if (WEB_SERVER_PREFIXES.starts(j.origin_name)) {
      j.web_shell = true;
      j.raise(
          "shell_from_web_server", 3, "lineage",
          fill_placeholders(
              "A shell was started by the web server process {}, the pattern a web shell leaves.",
              {j.origin}));
    } else if (j.view.served) {
      // The flag is set apart from the signal, so later steps see it even if the policy leaves the
      // signal list unchanged.
      j.web_shell = true;
      j.raise("shell_from_web_server", 3, "lineage",
              fill_placeholders(
                  "A shell was started by {}, a program that accepts network connections: the "
                  "pattern a web shell or command injection leaves.",
                  {j.origin}));
    }
  }
  // Outside the condition above on purpose: the later steps need the session host for programs
  // that are not shells too.
  j.remote_session = remote_session_host(j.origin_name);
}

void raise_discovery_command(Judgement& j) {
  // The lineage first: it is cheaper to test than the command line.
  if (!(j.web_shell || j.remote_session || is_everyday_program(j.origin_name))) return;
  // The command line is read only after has_command_line has shown that there is a non-empty one.
  if (j.has_command_line && DISCOVERY_PATTERN.search(j.command_line())) {
    j.raise(
        "discovery_command", 2, "behaviour",
        "It ran a who-am-I or what-is-this-machine command, the first thing an intruder checks.");
  }
}

void raise_risky_command_line(Judgement& j) {
  if (!j.has_command_line) return;
  // The labels stay in the judgement because raise_script_from_shortcut refers back to them.
  j.risky_labels = matching_rule_labels(RISKY_COMMAND_RULES, j.command_line());
  if (!j.risky_labels.empty()) {
    j.raise("risky_command_line", 3, "lineage",
            fill_placeholders("Command line shows: {}.", {joined_labels(j.risky_labels)}));
  }
}

void raise_agent_findings(Judgement& j) {
  if (j.view.agent.empty()) return;
  // Agent findings count only for a program with a suspicious start: a web shell, or a script tool
  // opened from an everyday or mail program. Otherwise they are dropped without a signal.
  bool opened = j.web_shell || (j.script_tool && (is_everyday_program(j.origin_name) ||
                                                  MAIL_PROGRAMS.contains(j.origin_name)));
  if (!opened) return;
  for (const AgentFinding& finding : j.view.agent) {
    // A finding whose kind has no rule is passed over, and the ones after it are still looked at.
    if (const AgentRule* rule = agent_rule(finding.kind)) {
      j.raise(rule->kind, rule->points, "agent",
              fill_number_placeholders(rule->message, finding.numbers));
    }
  }
}

// Must follow raise_risky_command_line: its sentence says "That command", and without risky labels
// it raises nothing. The plain comparison works because origin_name is already lower case.
void raise_script_from_shortcut(Judgement& j) {
  if (!j.risky_labels.empty() && j.script_tool && j.origin_name == "explorer.exe") {
    j.raise(
        "script_from_shortcut", 3, "lineage",
        "That command was started from a shortcut or the Run box, the way emailed shortcuts and "
        "paste-this-command lures work.");
  }
}

namespace {

// A "directory" signal naming the rows of `table` that a Windows command line matches.
void raise_directory_rows(Judgement& j, const RuleTable& table, std::string_view id,
                          int64_t points) {
  // The directory tables describe Windows commands, so other systems stop here whatever their
  // command line holds.
  if (!j.windows || !j.has_command_line) return;
  auto labels = matching_rule_labels(table, j.command_line());
  if (!labels.empty()) {
    j.raise(id, points, "directory",
            fill_placeholders("Command line shows {}.", {joined_labels(labels)}));
  }
}

}  // namespace

void raise_credential_theft_tool(Judgement& j) {
  raise_directory_rows(j, CREDENTIAL_THEFT_RULES, "credential_theft_tool", 6);
}

void raise_directory_recon(Judgement& j) {
  raise_directory_rows(j, DIRECTORY_RECON_RULES, "directory_recon", 2);
}

void raise_remote_session_shell(Judgement& j) {
  // Relies on remote_session from raise_shell_from_web_server, which also makes the dereference
  // below valid.
  if (j.windows && j.remote_session && (j.script_tool || RECON_TOOLS.contains(j.name))) {
    j.raise(
        "remote_session_shell", 3, "lineage",
        fill_placeholders("Started inside {}, the way an intruder moves between Windows machines.",
                          {*j.remote_session}));
  }
}

void raise_program_from_attachment(Judgement& j) {
  // Script tools are left out, so one program cannot raise both this signal and
  // script_from_document.
  if (!j.script_tool && j.writable && MAIL_AND_ARCHIVE_PROGRAMS.contains(j.origin_name)) {
    j.raise("program_from_attachment", 3, "lineage",
            fill_placeholders(
                "A program in a downloads or temporary folder was started by {}, the way an "
                "opened attachment runs.",
                {j.origin}));
  }
}

}  // namespace brevant::scoring
