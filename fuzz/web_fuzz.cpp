// Arbitrary log text through the web watch's line reader, client windows and judgement: never a
// crash, a leak or undefined behaviour, the access-line scanner always gives exactly the
// pattern's groups, counting within one pass judges as counting line by line, and the windows
// keep their bounds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/unicode.h"
#include "web/access_line.h"
#include "web/client_windows.h"
#include "web/log_following.h"
#include "web/log_line.h"
#include "web/web.h"
#include "web/web_rules.h"

namespace {

void check_scanner(std::string_view line) {
  auto groups = brevant::web_rules().access_line.captures(line);
  auto scanned = brevant::scan_access_line(line);
  if (groups.has_value() != scanned.has_value()) __builtin_trap();
  if (!scanned) return;
  brevant::AccessLineGroups want{*(*groups)[1], *(*groups)[2], *(*groups)[3], *(*groups)[4]};
  if (!(*scanned == want)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text =
      brevant::decode_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
  // Counted twice: request by request with nothing remembered, and as a pass counts, with what
  // it remembers of the targets seen; both must judge alike.
  brevant::WebWatchState web, in_one_pass;
  brevant::ClientPass pass(in_one_pass.text_hash);
  double now = 1765620000;
  brevant::for_each_line(text, [&](std::string_view line) {
    check_scanner(line);
    if (auto request = brevant::parse_log_line(web, "access.log", line)) {
      brevant::note_request(web, *request, now);
      brevant::note_request(
          in_one_pass,
          brevant::RequestView{request->client, request->method, request->target, request->status},
          now, pass);
    }
    now += 7;  // windows expire while the input goes on
  });
  std::vector<brevant::WebReport> reports = brevant::judge_clients(web, now);
  if (reports != brevant::judge_clients(in_one_pass, now)) __builtin_trap();
  for (const brevant::WebReport& report : reports) {
    if (!web.clients.contains(report.address)) __builtin_trap();
  }
  for (const auto& [address, client] : web.clients) {
    for (const auto& [path, entry] : client.not_found_paths.times()) {
      if (brevant::count_chars(path) > 200) __builtin_trap();
    }
  }
  return 0;
}
