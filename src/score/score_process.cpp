/*
 * Turns one observed process into an assessment. The Judgement constructor works out the facts
 * that several steps need, such as lower-case names, public remote ends and whether the program is
 * installed in an ordinary place. score_process then passes that one object through the steps in a
 * fixed order; they add signals through raise and leave notes for later steps in its fields. At
 * the end the collected signals are folded into the result. The text helpers build the sentences
 * shown as evidence.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/unicode.h"
#include "score/score_steps.h"

namespace brevant {
namespace scoring {
namespace {

// Lower case because they are compared with lower_path. The closing backslash keeps a folder such
// as c:\program files2 from matching.
constexpr std::string_view kProgramFolders[] = {"c:\\program files\\", "c:\\program files (x86)\\"};

bool in_installed_location(const Judgement& j) {
  // A writable folder never counts as installed, even below a system folder, since any program
  // could have put the file there.
  if (j.view.path.empty() || j.writable) return false;
  if (!j.windows) return SYSTEM_FOLDER_PREFIXES.starts(j.lower_path);
  if (j.lower_path.starts_with(j.windows_folder)) return true;
  return std::any_of(std::begin(kProgramFolders), std::end(kProgramFolders),
                     [&](std::string_view folder) { return j.lower_path.starts_with(folder); });
}

// Tools that come with the system but are often misused; their place on disk must not make them
// look ordinary.
bool is_named_tool(std::string_view name) {
  return RECON_TOOLS.contains(name) || name == "cmstp.exe" || name == "msbuild.exe";
}

template <class Text>
std::string join_texts(std::span<const Text> texts, std::size_t limit) {
  std::string out;
  for (std::size_t i = 0; i < texts.size() && i < limit; ++i) {
    if (i > 0) out += ", ";
    out += texts[i];
  }
  return out;
}

}  // namespace

// The order of the assignments matters, as later ones read earlier ones. `origin` and
// public_contacts point into the caller's view, which therefore has to outlive this object.
Judgement::Judgement(const ProcessView& view, double now, const PolicyTable& policy,
                     std::span<const ShapePair> pairs, std::string_view windows_folder)
    : view(view), now(now), policy(policy), pairs(pairs), windows_folder(windows_folder) {
  name = to_lower(view.name);
  parent = to_lower(view.parent_name);
  // Kept in its original spelling for the sentences; origin_name is the lower-case form for
  // comparisons. Both fall back to the parent when no origin was recorded.
  origin = view.origin.empty() ? std::string_view(view.parent_name) : std::string_view(view.origin);
  origin_name = view.origin.empty() ? parent : to_lower(view.origin);
  lower_path = to_lower(view.path);
  windows = view.system == "windows";
  browser = BROWSER_NAMES.contains(name);
  script_tool = is_script_or_download_tool(name);
  // Interpreters widen the test only outside Windows, so script_capable can be true there while
  // script_tool is false.
  script_capable = script_tool || (!windows && INTERPRETER_PREFIXES.starts(name));
  has_command_line = view.cmdline.has_value() && !view.cmdline->empty();
  writable = in_writable_folder(view.path, view.system);
  bool ordinary = !script_capable && !is_named_tool(name);
  // in_installed_location reads windows, writable, lower_path and windows_folder, so this has to
  // come after they are set.
  installed_ordinary = ordinary && in_installed_location(*this);
  public_remotes.reserve(view.remotes.size());
  for (const RemoteEndpoint& remote : view.remotes) {
    if (is_public_address(remote.address)) public_remotes.emplace_back(remote);
  }
  public_contacts.reserve(view.contacts.size());
  for (const ContactTimes& contact : view.contacts) {
    if (is_public_address(contact.address)) public_contacts.push_back(&contact);
  }
  hosts = matched_built_in_host_lists(public_remotes);
  signals.reserve(8);  // more than most programs raise
}

bool Judgement::signed_badly() const {
  // No signature information is not the same as a bad signature, so it gives false.
  return view.signature &&
         (view.signature->status == "unsigned" || view.signature->status == "untrusted");
}

bool Judgement::has_signal(std::string_view id) const {
  return signal_ids.contains(std::string(id));
}

void Judgement::raise(std::string_view id, int64_t points, std::string_view category,
                      std::string_view evidence) {
  std::size_t before = signals.size();
  add_signal(policy, signals, id, points, category, evidence);
  // The id is noted only if the list grew. has_signal therefore answers for signals really in the
  // list, not for attempts that add_signal left out.
  if (signals.size() > before) signal_ids.emplace(id);
}

std::string join_first(std::span<const std::string_view> texts, std::size_t limit) {
  return join_texts(texts, limit);
}

std::string join_first(std::span<const std::string> texts, std::size_t limit) {
  return join_texts(texts, limit);
}

std::string whole_number_text(double value) {
  // Infinity and not-a-number have no whole part, and converting them to an integer would be
  // undefined.
  if (!std::isfinite(value)) return "0";
  // Cuts toward zero, so a mean gap of 59.9 seconds is shown as 59.
  double whole = std::trunc(value);
  if (std::fabs(whole) < 1e15) return std::to_string(static_cast<int64_t>(whole));
  // "%.0f" of a whole value prints its every digit, whatever its size; no integer conversion.
  char buffer[400];
  int n = std::snprintf(buffer, sizeof buffer, "%.0f", std::trunc(value) + 0.0);
  if (n <= 0) return "0";
  // The largest double has 309 digits, so the buffer is big enough; the limit keeps the length
  // inside it in any case.
  return std::string(buffer, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buffer - 1));
}

}  // namespace scoring

// Fills each {} from left to right: "{}:{}" with "a" and "b" gives "a:b". A placeholder without a
// value becomes empty, and values left over are ignored.
std::string fill_placeholders(std::string_view sentence,
                              std::initializer_list<std::string_view> values) {
  std::size_t size = sentence.size();
  for (std::string_view value : values) size += value.size();
  std::string out;
  out.reserve(size);
  auto value = values.begin();
  for (;;) {
    std::size_t at = sentence.find("{}");
    if (at == std::string_view::npos) break;
    out.append(sentence.substr(0, at));
    if (value != values.end()) out.append(*value++);
    // Only the rest of the sentence is searched next, so a value that itself contains {}, such as
    // an odd file name, is kept as it is.
    sentence.remove_prefix(at + 2);
  }
  out.append(sentence);
  return out;
}

Assessment score_process(const ProcessView& view, double now, const PolicyTable& policy,
                         std::span<const ShapePair> pairs, std::string_view windows_folder) {
  using namespace scoring;
  // One object for the whole run. The web server step must come before the discovery, agent,
  // remote-session and metadata steps, and the risky command line before the shortcut step,
  // because they read what those leave behind.
  Judgement j(view, now, policy, pairs, windows_folder);
  // The order of these calls is the order of the assessment's signals.
  raise_unsigned_program(j);         // 1
  raise_folder_signal(j);            // 2
  raise_system_name_elsewhere(j);    // 3
  raise_advisory_tool_name(j);       // 4
  raise_script_from_document(j);     // 5
  raise_shell_from_web_server(j);    // 6
  raise_discovery_command(j);        // 7
  raise_risky_command_line(j);       // 8
  raise_agent_findings(j);           // 9
  raise_script_from_shortcut(j);     // 10
  raise_credential_theft_tool(j);    // 11
  raise_directory_recon(j);          // 12
  raise_remote_session_shell(j);     // 13
  raise_directory_events(j);         // 14
  raise_program_from_attachment(j);  // 15
  raise_fresh_file(j);               // 16
  raise_tor_routing(j);              // 17
  raise_metadata_access(j);          // 18
  raise_system_tool_misuse(j);       // 19
  raise_antivirus_detection(j);      // 20
  raise_threat_executed(j);          // 21
  raise_advisory_indicator(j);       // 22
  raise_fleet_indicator(j);          // 23
  // Browsers reach many hosts and ports as part of normal use, so these five steps would mostly
  // raise false alarms for them.
  if (!j.browser) {
    raise_drop_or_tunnel_host(j);  // 24
    raise_llm_api_host(j);         // 25
    raise_unusual_port(j);         // 26
    raise_beaconing(j);            // 27
    raise_fan_out(j);              // 28
  }
  raise_inbound_signals(j);       // 29
  raise_installed_program(j);     // 30
  raise_owner_trust(j);           // 31
  raise_learned_attack_shape(j);  // 32
  // The signals are moved out, so nothing may read them from the judgement after this.
  return fold_assessment(std::move(j.signals));
}

}  // namespace brevant
