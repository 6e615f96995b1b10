/*
 * Holds the tables that bound what learning may change, and two lookups over them. A weight step
 * is tried only for kinds that is_adjustable_kind accepts, and is refused when it would stop a
 * reported reference shape from being reported. The tables are constant and tied together by the
 * spelling of the kinds alone, so a renamed kind must change in each table that names it.
 */
#include <algorithm>

#include "learn/learn.h"

namespace brevant {

// Row order matters: learning moves weights row by row, each step judged against the policy the
// earlier rows left, so an earlier step can cause a later refusal. A weight of -1 takes a 1-point
// kind such as unusual_port to 0, where it adds neither points nor its category. Keep the size
// equal to the rows: unfilled ones would have an empty kind, which signal_kind would find for an
// empty text.
const std::array<SignalKind, 48> SIGNAL_KINDS = {{
    {"unsigned_program", 2, "identity"},
    {"user_writable_path", 1, "identity"},
    {"runs_from_temp", 3, "identity"},
    {"fresh_file", 2, "identity"},
    {"system_name_elsewhere", 3, "identity"},
    {"advisory_tool_name", 2, "identity"},
    {"script_from_document", 3, "lineage"},
    {"shell_from_web_server", 3, "lineage"},
    {"risky_command_line", 3, "lineage"},
    {"script_from_shortcut", 3, "lineage"},
    {"program_from_attachment", 3, "lineage"},
    {"remote_session_shell", 3, "lineage"},
    {"system_tool_misuse", 4, "behaviour"},
    {"discovery_command", 2, "behaviour"},
    {"threat_executed", 3, "behaviour"},
    {"antivirus_detection", 5, "antivirus"},
    {"tor_routing", 3, "destinations"},
    {"learned_attack_shape", 2, "learned"},
    {"fleet_indicator", 3, "destinations"},
    {"metadata_access_from_web", 2, "behaviour"},
    {"advisory_indicator", 5, "destinations"},
    {"drop_or_tunnel_host", 2, "destinations"},
    {"llm_api_host", 1, "destinations"},
    {"unusual_port", 1, "destinations"},
    {"beaconing", 3, "pattern"},
    {"fan_out", 2, "pattern"},
    {"agent_command_stream", 3, "agent"},
    {"agent_retry_variation", 2, "agent"},
    {"agent_parallel_duplicates", 2, "agent"},
    {"web_fuzzing", 3, "web"},
    {"web_injection_attempt", 3, "web"},
    {"web_injection_answered", 2, "web"},
    {"web_enumeration", 3, "web"},
    {"web_login_burst", 3, "web"},
    {"web_shell_request", 3, "web"},
    {"web_error_burst", 2, "web"},
    {"web_shell_file", 5, "web"},
    {"inbound_from_suspect_peer", 4, "inbound"},
    {"inbound_tor_exit", 2, "inbound"},
    {"inbound_advisory_indicator", 5, "inbound"},
    {"remote_access_burst", 5, "inbound"},
    {"credential_theft_tool", 6, "directory"},
    {"directory_recon", 2, "directory"},
    {"kerberoast_pattern", 5, "directory"},
    {"dcsync_pattern", 7, "directory"},
    {"logon_failure_burst", 5, "directory"},
    {"audit_log_cleared", 5, "directory"},
    {"privileged_group_change", 5, "directory"},
}};

const std::array<std::string_view, 15> FIXED_KINDS = {
    "threat_executed",           "antivirus_detection",        "learned_attack_shape",
    "fleet_indicator",           "advisory_indicator",         "web_shell_file",
    "inbound_from_suspect_peer", "inbound_advisory_indicator", "remote_access_burst",
    "credential_theft_tool",     "kerberoast_pattern",         "dcsync_pattern",
    "logon_failure_burst",       "audit_log_cleared",          "privileged_group_change",
};

// The shapes of a single kind name only fixed kinds, so no weight step can touch them; the refusal
// check matters for the longer ones. For example system_tool_misuse with unusual_port gives 4 + 1
// = 5 points in two categories, but 4 points in one once unusual_port is at -1.
const std::array<ReferenceShape, 31> REFERENCE_ATTACK_SHAPES = {{
    {"shell_from_web_server", "risky_command_line"},
    {"shell_from_web_server", "discovery_command"},
    {"shell_from_web_server", "agent_command_stream"},
    {"script_from_document", "risky_command_line"},
    {"script_from_shortcut", "risky_command_line"},
    {"program_from_attachment", "fresh_file"},
    {"program_from_attachment", "unsigned_program"},
    {"system_tool_misuse", "unusual_port"},
    {"runs_from_temp", "unusual_port", "beaconing"},
    {"runs_from_temp", "fan_out"},
    {"runs_from_temp", "advisory_tool_name"},
    {"unsigned_program", "user_writable_path", "beaconing"},
    {"remote_session_shell", "directory_recon"},
    {"remote_session_shell", "risky_command_line"},
    {"fleet_indicator", "runs_from_temp"},
    {"fleet_indicator", "unsigned_program"},
    {"inbound_from_suspect_peer", "remote_session_shell"},
    {"web_shell_file"},
    {"web_fuzzing", "web_injection_attempt"},
    {"web_injection_attempt", "web_injection_answered"},
    {"web_login_burst", "web_enumeration"},
    {"advisory_indicator"},
    {"inbound_advisory_indicator"},
    {"remote_access_burst"},
    {"antivirus_detection"},
    {"credential_theft_tool"},
    {"kerberoast_pattern"},
    {"dcsync_pattern"},
    {"logon_failure_burst"},
    {"audit_log_cleared"},
    {"privileged_group_change"},
}};

// Compares whole names, case included. The pointer leads into the constant table, so it stays
// valid and nobody frees it; an unknown kind gives null.
const SignalKind* signal_kind(std::string_view kind) {
  auto found = std::find_if(SIGNAL_KINDS.begin(), SIGNAL_KINDS.end(),
                            [&](const SignalKind& row) { return row.kind == kind; });
  return found == SIGNAL_KINDS.end() ? nullptr : &*found;
}

// The table lookup comes first so that an unknown name, such as a stale entry in learned.json,
// does not count as adjustable merely because it is not fixed.
bool is_adjustable_kind(std::string_view kind) {
  return signal_kind(kind) != nullptr &&
         std::find(FIXED_KINDS.begin(), FIXED_KINDS.end(), kind) == FIXED_KINDS.end();
}

}  // namespace brevant
