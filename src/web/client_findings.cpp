// Judging the clients at the end of a pass: windows pruned, thresholds checked, reports made.
#include <algorithm>

#include "net/net.h"
#include "score/score.h"
#include "web/web.h"
#include "web/web_text.h"

namespace brevant {
namespace {

// All three are in seconds. A client unseen for longer than the first is removed whole, while the
// two windows only drop single entries. Several finding sentences say "in one minute" in fixed
// words, so the short window and those texts have to change together.
constexpr double kIdleSeconds = 900;
constexpr double kShortWindow = 60;
constexpr double kLongWindow = 300;
constexpr std::size_t kFindingKinds = 7;  // the most findings one client can have

// The bound is inclusive: with a 60 second window an entry exactly 60 seconds old still counts and
// one of 60.5 is dropped. A time later than `now` gives a negative age and counts as fresh.
bool fresh(double time, double now, double window) {
  return now - time <= window;
}

// Has to run before `findings_of`, which counts whatever the windows hold without looking at
// times. Shaped requests need their own test because their entries are records, not bare times.
void prune_windows(WebClientState& client, double now) {
  auto older_than = [now](double window) {
    return [now, window](double time) { return !fresh(time, now, window); };
  };
  client.shaped_requests.drop_if(
      [&](const ShapedRequest& r) { return !fresh(r.time, now, kLongWindow); });
  client.shell_times.drop_if(older_than(kLongWindow));
  client.sign_in_times.drop_if(older_than(kShortWindow));
  client.failure_times.drop_if(older_than(kShortWindow));
  client.not_found_paths.drop_if(older_than(kShortWindow));
  client.number_patterns.drop_if(older_than(kShortWindow));
}

// The values may be views of the caller's temporaries, such as the result of `std::to_string`, so
// they are used up inside this call and never kept.
WebFinding finding(std::string_view kind, int64_t weight, std::string_view sentence,
                   std::initializer_list<std::string_view> values) {
  return WebFinding{std::string(kind), weight, fill_placeholders(sentence, values)};
}

// The distinct labels of the shaped requests, ascending, the first three joined by " and ".
std::string shaped_labels(const EntryList<ShapedRequest>& shaped) {
  // A client's window holds up to thousands of requests but only a few labels, nearly always
  // views of the rules' own texts: most are told apart by their address alone.
  std::vector<std::string_view> labels;
  for (const ShapedRequest& r : shaped) {
    // A match here proves equality without reading a character, but a miss proves nothing: the
    // same text may sit at two addresses. The comparison by text below catches that case, or a
    // label would be listed twice.
    auto same_view = [&](std::string_view known) {
      return known.data() == r.label.data() && known.size() == r.label.size();
    };
    auto same_text = [&](std::string_view known) { return known == r.label; };
    if (std::any_of(labels.begin(), labels.end(), same_view)) continue;
    if (std::none_of(labels.begin(), labels.end(), same_text)) labels.push_back(r.label);
  }
  // Sorting before the cut makes the sentence independent of the order of arrival: labels seen as
  // d, b, a, c give "a and b and c", and d is left out.
  std::sort(labels.begin(), labels.end());
  std::string out;
  int taken = 0;
  for (std::string_view label : labels) {
    if (taken++ == 3) break;
    if (!out.empty()) out += " and ";
    out += label;
  }
  return out;
}

// The rules are judged independently, apart from the answered one nested in the injection rule, so
// one client can collect several findings. Their order here is the order in the report.
std::vector<WebFinding> findings_of(const WebClientState& client) {
  std::vector<WebFinding> out;
  out.reserve(kFindingKinds);
  if (client.not_found_paths.size() >= 60) {
    out.push_back(finding("web_fuzzing", 3,
                          "asked for {} different pages that do not exist in one minute, the way "
                          "a directory scanner works",
                          {std::to_string(client.not_found_paths.size())}));
  }
  if (client.shaped_requests.size() >= 3) {
    out.push_back(finding(
        "web_injection_attempt", 3, "sent {} requests shaped like {}",
        {std::to_string(client.shaped_requests.size()), shaped_labels(client.shaped_requests)}));
    // Counts exactly 200 and everything from 500 up; redirects and refusals do not count. Shaped
    // requests answered 200, 404, 500, 302 and 403 give 2, which adds a second finding to the
    // attempt itself.
    auto answered =
        std::count_if(client.shaped_requests.begin(), client.shaped_requests.end(),
                      [](const ShapedRequest& r) { return r.status == 200 || r.status >= 500; });
    if (answered >= 1) {
      out.push_back(finding(
          "web_injection_answered", 2,
          "got a normal or error answer to {} of those requests, so the application processed "
          "them",
          {std::to_string(answered)}));
    }
  }
  // `count_request` records a number only when the status is below 400, so refused record requests
  // do not move this figure.
  std::size_t most_numbers = client.number_patterns.most_numbers();
  if (most_numbers >= 40) {
    out.push_back(finding("web_enumeration", 3,
                          "walked through {} record numbers on one address pattern in one minute",
                          {std::to_string(most_numbers)}));
  }
  if (client.sign_in_times.size() >= 30) {
    out.push_back(finding("web_login_burst", 3, "made {} sign-in attempts in one minute",
                          {std::to_string(client.sign_in_times.size())}));
  }
  // One entry is enough, and it stays for the long window, so the same call can be reported by
  // several passes.
  if (!client.shell_times.empty()) {
    out.push_back(
        finding("web_shell_request", 3,
                "called a server-side script with a command parameter {} time(s) and was answered",
                {std::to_string(client.shell_times.size())}));
  }
  // Filled only by POST, PUT and PATCH requests answered with 500 or more; a failing GET leaves it
  // unchanged.
  if (client.failure_times.size() >= 20) {
    out.push_back(
        finding("web_error_burst", 2,
                "made the application fail {} times in one minute with requests that carry a body",
                {std::to_string(client.failure_times.size())}));
  }
  return out;
}

}  // namespace

// Text that does not parse comes back unchanged, so callers can compare the result without
// checking it first.
std::string canonical_address(std::string_view address) {
  if (auto parsed = parse_address(address)) return address_text(*parsed);
  return std::string(address);
}

std::vector<WebReport> judge_clients(WebWatchState& web, double now) {
  // Comes first so that idle clients are neither pruned nor judged. A client whose windows are all
  // empty still stays in the table until this limit passes.
  std::erase_if(web.clients,
                [&](const auto& entry) { return now - entry.second.last_seen > kIdleSeconds; });
  std::vector<std::pair<uint64_t, WebReport>> numbered;
  for (auto& [address, client] : web.clients) {
    prune_windows(client, now);
    std::vector<WebFinding> findings = findings_of(client);
    // An address from the advisory is worth a look even without findings; the canonical text
    // lets its IPv4-mapped IPv6 form count too.
    if (findings.empty() && !on_advisory_list(canonical_address(address))) continue;
    numbered.emplace_back(client.number, WebReport{address, std::move(findings)});
  }
  // Numbers are handed out rising as clients are first seen, so the reports follow that order
  // whatever order the table has. A client removed and seen again gets a new, higher number.
  std::sort(numbered.begin(), numbered.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<WebReport> reports;
  reports.reserve(numbered.size());
  for (auto& [number, report] : numbered) reports.push_back(std::move(report));
  return reports;
}

}  // namespace brevant
