// The web pass's clients and new scripts judged as subjects of their own.
#include <algorithm>

#include "base/case_id.h"
#include "base/clip_text.h"
#include "base/saturating.h"
#include "base/unicode.h"
#include "net/net.h"
#include "score/score.h"
#include "web/web.h"
#include "web/web_text.h"

namespace brevant {
namespace {

// Caps a web finding after its policy adjustment; the fixed signals below carry their points
// directly.
constexpr int64_t kMostPoints = 9;

Json signal_json(std::string_view id, int64_t points, std::string_view category,
                 std::string evidence) {
  Json json;
  to_json(json, Signal{std::string(id), points, std::string(category), std::move(evidence)});
  return json;
}

// Signals come out in a fixed order: findings, Tor exit, advisory. An empty result tells
// `judge_client` to make no case.
std::vector<Json> client_signals(const WatchState& state, const WebReport& report,
                                 const std::string& canonical) {
  std::vector<Json> signals;
  for (const WebFinding& finding : report.findings) {
    // Policy shifts the weight by finding kind, and a kind without an entry keeps its own. The
    // addition saturates, so an extreme adjustment cannot overflow.
    auto adjustment = state.policy.find(finding.kind);
    int64_t points =
        saturating_add(finding.weight, adjustment == state.policy.end() ? 0 : adjustment->second);
    // Tested before the cap: weight 3 with an adjustment of -3 gives 0 and the finding disappears,
    // while +8 gives 11 and is cut to 9.
    if (points < 1) continue;
    signals.push_back(signal_json(finding.kind, std::min(points, kMostPoints), "web",
                                  clip_text("This web client " + finding.text + ".", 200)));
  }
  // A Tor exit only adds to what the client did; it is never a reason by itself.
  if (!signals.empty() && std::find(state.tor_exits.begin(), state.tor_exits.end(), canonical) !=
                              state.tor_exits.end()) {
    signals.push_back(
        signal_json("inbound_tor_exit", 2, "inbound", "These requests came from a Tor exit node."));
  }
  // Unlike the Tor exit, this stands by itself: a client with no findings, or with all of them
  // lowered away by policy, still gets a case.
  if (on_advisory_list(canonical)) {
    signals.push_back(signal_json(
        "inbound_advisory_indicator", 5, "inbound",
        clip_text(fill_placeholders("The web server answered requests from {}, listed in {}. The "
                                    "address may have been reassigned since; review before acting.",
                                    {report.address, ADVISORY_NAME}),
                  200)));
  }
  return signals;
}

// The canonical form is worked out once and serves both list lookups and the remote; the id, the
// title and the advisory text use the address as reported.
void judge_client(const WatchState& state, const WebReport& report, double now,
                  std::vector<Json>& cases) {
  std::string canonical = canonical_address(report.address);
  std::vector<Json> signals = client_signals(state, report, canonical);
  if (signals.empty()) return;
  // The address is written by the log, and web clients can shape it (forwarded-for headers):
  // only a text that reads as an address becomes a remote, in its standard form.
  std::vector<Json> remotes;
  if (parse_address(report.address)) {
    remotes.push_back(
        Json{{"address", canonical}, {"direction", "in"}, {"names", Json::array()}, {"port", 0}});
  }
  // The id is made from the full address while the title is clipped, so long texts that begin
  // alike stay separate cases. The "web:" prefix keeps client ids apart from the "webfile:" ids of
  // scripts.
  judge_level(now, cases, state, make_case_id(state.salt, "web:" + report.address),
              "Web client " + clip_text(report.address, 60), "", std::move(signals),
              std::move(remotes));
}

// Policy is not consulted here: each new script leads to `judge_level` with one signal of 5 points
// and no remotes.
void judge_script(const WatchState& state, const std::string& path, double now,
                  std::vector<Json>& cases) {
  std::size_t slash = path.find_last_of("/\\");
  std::string_view name = slash == std::string::npos ? std::string_view(path)
                                                     : std::string_view(path).substr(slash + 1);
  std::vector<Json> signals = {
      signal_json("web_shell_file", 5, "web",
                  "A new server-side script appeared in a web folder after Kestrane started, with "
                  "no release around it.")};
  // Lower-casing goes into the id only, so spellings that differ in case share one case while the
  // title and path shown keep theirs.
  judge_level(now, cases, state, make_case_id(state.salt, "webfile:" + to_lower(path)),
              clip_text(name, 80), clip_text(path, 300), std::move(signals), {});
}

}  // namespace

// Without web state there is nothing to judge. The state is not const because `web_pass` works on
// the live web part; it runs first, and client cases then precede script cases.
std::vector<Json> judge_web_subjects(WatchState& state, double now) {
  if (!state.web) return {};
  WebPassResult pass = web_pass(*state.web, now);
  std::vector<Json> cases;
  for (const WebReport& report : pass.reports) judge_client(state, report, now, cases);
  for (const std::string& path : pass.new_scripts) judge_script(state, path, now, cases);
  return cases;
}

}  // namespace brevant
