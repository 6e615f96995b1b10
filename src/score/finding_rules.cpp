/*
 * Two constant tables tie a finding kind to its points and message template, and two linear
 * look-ups search them by exact kind. The pointer returned points into the static table, so it
 * stays valid for the whole run and must not be freed. An unlisted kind gives null.
 */
#include "score/score.h"

namespace brevant {

// The first message takes two figures, commands and then seconds; the others take one, so a
// finding's numbers must follow that order.
constinit const std::array<AgentRule, 3> AGENT_RULES = {{
    {"agent_command_stream", 3,
     "%d different commands were started one after another in %d seconds under the same "
     "program, the pace of an automated operator."},
    {"agent_retry_variation", 2,
     "%d commands in a row were near-copies of the one before, the way an automated operator "
     "retries a failed step with a small change."},
    {"agent_parallel_duplicates", 2,
     "The same command was started more than once at the same moment %d time(s), the way "
     "parallel sub-agents repeat each other."},
}};

// The look-up goes by the first column, which differs from the signal kind: "logon_failures" leads
// to "logon_failure_burst".
constinit const std::array<DirectoryEventRule, 5> DIRECTORY_EVENT_RULES = {{
    {"kerberoast", "kerberoast_pattern", 5,
     "requested Kerberos service tickets with weak (RC4) encryption for %d different services in "
     "a few minutes, the pattern of Kerberoasting"},
    {"dcsync", "dcsync_pattern", 7,
     "asked a domain controller to replicate directory secrets %d time(s) from an account that "
     "is not a domain controller (DCSync)"},
    {"logon_failures", "logon_failure_burst", 5, "had %d failed sign-ins in a few minutes"},
    {"log_cleared", "audit_log_cleared", 5, "cleared the Security event log (%d time(s))"},
    {"privileged_group", "privileged_group_change", 5,
     "was added to a privileged group (%d change(s))"},
}};

const AgentRule* agent_rule(std::string_view kind) {
  for (const AgentRule& rule : AGENT_RULES) {
    if (rule.kind == kind) return &rule;
  }
  return nullptr;
}

const DirectoryEventRule* directory_event_rule(std::string_view event_kind) {
  for (const DirectoryEventRule& rule : DIRECTORY_EVENT_RULES) {
    if (rule.event_kind == event_kind) return &rule;
  }
  return nullptr;
}

}  // namespace brevant
