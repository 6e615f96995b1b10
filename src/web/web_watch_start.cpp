// What the web watch follows, found once when the watch session is built.
#include "platform/platform.h"
#include "web/web.h"

namespace brevant {

std::optional<WebWatchState> find_web_watch(std::span<const std::string_view> log_patterns,
                                            std::span<const std::string_view> web_roots) {
  WebWatchState web;
  web.log_files =
      expand_pattern_list(std::vector<std::string>(log_patterns.begin(), log_patterns.end()));
  for (std::string_view root : web_roots) {
    // A web root is a real folder: a link in its place is not followed (it may point anywhere).
    auto info = platform::files().stat(std::string(root), false);
    if (info && info->kind == platform::FileKind::directory) web.web_roots.emplace_back(root);
  }
  if (web.log_files.empty() && web.web_roots.empty()) return std::nullopt;
  return web;
}

}  // namespace brevant
