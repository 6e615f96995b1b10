// The web server watch: follows the web server's access logs, counts each client's requests in
// short time windows, finds new server-side scripts in the web folders, and judges clients and
// scripts into cases. Everything here runs on the run-loop thread with the watch-state lock held
// (the pass) or while the watch session is built (finding logs and web folders).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "watch/state/watch_state.h"

namespace brevant {

// ---------------------------------------------------------------------------------------------
// Server-side scripts

// Server-side script endings, compared with a lower-cased path.
inline constexpr std::array<std::string_view, 7> SCRIPT_EXTENSIONS = {
    ".php", ".phtml", ".jsp", ".jspx", ".asp", ".aspx", ".ashx",
};

// ---------------------------------------------------------------------------------------------
// Path patterns. Components are separated by the platform's separator; a pattern without one
// names nothing, a pattern that begins with one starts at the root.

// Whether the whole name matches the whole component ("*" matches any run, the empty one too;
// bytes and letter case compared exactly).
bool wildcard_match(std::string_view component, std::string_view name);

// The existing paths that match the pattern, in ascending byte order. Names that begin with "."
// are skipped at wildcard components; links are not followed while listing.
std::vector<std::string> expand_path_pattern(std::string_view pattern);

// For each pattern in order, the last 8 paths of its expansion, ascending within each pattern.
std::vector<std::string> expand_pattern_list(std::span<const std::string> patterns);

// ---------------------------------------------------------------------------------------------
// Log lines

// One request read from an access-log line.
struct WebRequest {
  std::string client;  // as the log writes it: not normalised, maybe a host name
  std::string method;
  std::string target;  // path and query, still percent-encoded
  uint16_t status = 0;
  bool operator==(const WebRequest&) const = default;
};

// Reads one line (valid UTF-8) of the log at `path` into a request: container lines unwrapped,
// W3C logs read by the columns of their latest "#Fields:" line (which this records in
// `web.w3c_columns`), other lines in the common or combined format.
std::optional<WebRequest> parse_log_line(WebWatchState& web, const std::string& path,
                                         std::string_view line);

// Percent escapes become their bytes and "+" a blank; the result is decoded as UTF-8 with every
// invalid sequence replaced by U+FFFD.
std::string percent_decode(std::string_view text);

// The first 200 characters of valid UTF-8 text.
std::string_view cut_text(std::string_view text);

// The target decoded twice (so doubly encoded characters show plain), cut to 2,000 characters.
std::string decoded_target(std::string_view target);

// The decoded target up to its first "?".
std::string_view target_path(std::string_view decoded);

// True when the path, lower-cased, ends with one of SCRIPT_EXTENSIONS.
bool has_script_extension(std::string_view path);

// ---------------------------------------------------------------------------------------------
// Client windows and findings

// One finding on a client, in words without a subject and without a final full stop.
struct WebFinding {
  std::string kind;
  int64_t weight = 0;
  std::string text;
  bool operator==(const WebFinding&) const = default;
};

// A client worth judging: its address as logged and its findings (empty for a client reported
// only because its address is on the advisory's list).
struct WebReport {
  std::string address;
  std::vector<WebFinding> findings;
  bool operator==(const WebReport&) const = default;
};

// Counts one request against its client. At 4,000 clients a new one first evicts the client
// seen longest ago (the lowest number among equal times).
void note_request(WebWatchState& web, const WebRequest& request, double now);

// Drops clients idle more than 900 s, prunes every window and reports the clients with
// findings, or on the advisory's list, in the order in which they were first seen.
std::vector<WebReport> judge_clients(WebWatchState& web, double now);

// ---------------------------------------------------------------------------------------------
// New server-side scripts

// At most once a minute, lists the scripts under the web roots (depth 8, one budget of 40,000
// files and links, links never entered) and returns those not seen before, ascending; the first
// scan only learns, and 4 or more new at once are learned without being reported.
std::vector<std::string> scan_web_roots(WebWatchState& web, double now);

// ---------------------------------------------------------------------------------------------
// The pass and its judgement

struct WebPassResult {
  std::vector<WebReport> reports;        // in the order the clients were first seen
  std::vector<std::string> new_scripts;  // ascending; empty in a pass without a scan
};

// One pass: reads what the logs gained since the last pass (at most 4 MiB per file), counts its
// requests, judges the clients and scans the web roots when due. `now` is the pass's only clock.
WebPassResult web_pass(WebWatchState& web, double now);

// Runs the web pass over the watch state's web watch and judges each reported client and each
// new script; the cases, clients first. Nothing without a web watch.
std::vector<Json> judge_web_subjects(WatchState& state, double now);

}  // namespace brevant
