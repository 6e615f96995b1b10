// One web pass: the logs read, the clients judged, the web roots scanned when due.
#include "web/client_windows.h"
#include "web/log_following.h"
#include "web/log_line.h"
#include "web/web.h"

namespace brevant {

WebPassResult web_pass(WebWatchState& web, double now) {
  ClientPass pass(web.text_hash);
  LineScratch scratch;
  for (const std::string& path : web.log_files) {
    use_file(web, path, scratch);
    follow_log_text(web, path, [&](std::string_view text) {
      for_each_line(text, [&](std::string_view line) {
        if (auto request = read_line_of_file(web, path, line, scratch)) {
          note_request(web, *request, now, pass);
        }
      });
    });
  }
  WebPassResult result;
  result.reports = judge_clients(web, now);
  result.new_scripts = scan_web_roots(web, now);
  return result;
}

}  // namespace brevant
