// The inside of the process scorer: the facts worked out once per program, and the steps that
// raise its signals. Each family of steps lives in a file of its own; `score_process` calls them
// in the one order in which signals are raised.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "score/score.h"

namespace brevant::scoring {

using EndpointRef = std::reference_wrapper<const RemoteEndpoint>;

// One judgement in progress: the arguments, the derived facts and the signals kept so far.
struct Judgement {
  Judgement(const ProcessView& view, double now, const PolicyTable& policy,
            std::span<const ShapePair> pairs, std::string_view windows_folder);

  const ProcessView& view;
  double now;
  const PolicyTable& policy;
  std::span<const ShapePair> pairs;
  std::string_view windows_folder;

  // Facts derived before the first signal.
  std::string name;         // `name` lower-cased
  std::string parent;       // `parent_name` lower-cased
  std::string_view origin;  // `origin`, else `parent_name`: what messages quote
  std::string origin_name;  // the origin lower-cased: what the tests compare
  std::string lower_path;
  bool windows = false;
  bool browser = false;
  bool script_tool = false;     // one of the script and download tools
  bool script_capable = false;  // a script tool, or an interpreter outside Windows
  bool has_command_line = false;
  bool writable = false;  // the file lies in a folder any program can write to
  bool installed_ordinary = false;
  std::vector<EndpointRef> public_remotes;
  std::vector<const ContactTimes*> public_contacts;
  BuiltInHostMatches hosts;  // the names of the public remote ends on the built-in host lists

  // Facts set by the lineage steps and read by later ones, whether or not the signal was kept.
  bool web_shell = false;
  std::optional<std::string_view> remote_session;
  std::vector<std::string_view> risky_labels;

  std::vector<Signal> signals;
  std::unordered_set<std::string> signal_ids;  // the ids in `signals`, for `has_signal`

  std::string_view command_line() const {
    return view.cmdline ? std::string_view(*view.cmdline) : "";
  }
  bool signed_badly() const;  // a signature verdict of "unsigned" or "untrusted"
  bool has_signal(std::string_view id) const;
  void raise(std::string_view id, int64_t points, std::string_view category,
             std::string_view evidence);
};

// The texts joined with ", ", at most `limit` of them.
std::string join_first(std::span<const std::string_view> texts, std::size_t limit);
std::string join_first(std::span<const std::string> texts, std::size_t limit);

// A number's whole part in decimal (the fraction dropped), for any finite value.
std::string whole_number_text(double value);

// Identity: steps 1 to 4 and 16.
void raise_unsigned_program(Judgement& j);
void raise_folder_signal(Judgement& j);
void raise_system_name_elsewhere(Judgement& j);
void raise_advisory_tool_name(Judgement& j);
void raise_fresh_file(Judgement& j);

// Command line and lineage: steps 5 to 13 and 15.
void raise_script_from_document(Judgement& j);
void raise_shell_from_web_server(Judgement& j);
void raise_discovery_command(Judgement& j);
void raise_risky_command_line(Judgement& j);
void raise_agent_findings(Judgement& j);
void raise_script_from_shortcut(Judgement& j);
void raise_credential_theft_tool(Judgement& j);
void raise_directory_recon(Judgement& j);
void raise_remote_session_shell(Judgement& j);
void raise_program_from_attachment(Judgement& j);

// Destinations and network patterns: steps 17 to 19 and 22 to 28.
void raise_tor_routing(Judgement& j);
void raise_metadata_access(Judgement& j);
void raise_system_tool_misuse(Judgement& j);
void raise_advisory_indicator(Judgement& j);
void raise_fleet_indicator(Judgement& j);
void raise_drop_or_tunnel_host(Judgement& j);
void raise_llm_api_host(Judgement& j);
void raise_unusual_port(Judgement& j);
void raise_beaconing(Judgement& j);
void raise_fan_out(Judgement& j);

// Directory events, Defender's detections and inbound peers: steps 14, 20, 21 and 29.
void raise_directory_events(Judgement& j);
void raise_antivirus_detection(Judgement& j);
void raise_threat_executed(Judgement& j);
void raise_inbound_signals(Judgement& j);

// Trust and learned shapes: steps 30 to 32.
void raise_installed_program(Judgement& j);
void raise_owner_trust(Judgement& j);
void raise_learned_attack_shape(Judgement& j);

}  // namespace brevant::scoring
