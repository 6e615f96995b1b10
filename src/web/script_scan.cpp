// New server-side scripts in the web roots: listed at most once a minute, names only.
#include <algorithm>
#include <set>
#include <utility>

#include "base/clock.h"
#include "base/state_files.h"
#include "base/unicode.h"
#include "platform/platform.h"
#include "web/web.h"

namespace brevant {
namespace {

constexpr double kScanInterval = 60;
constexpr int64_t kScanBudget = 40000;  // files and links looked at in one scan
constexpr int kDeepestListed = 8;       // folders below this depth are never listed
constexpr std::size_t kMostReported = 3;

// Walks one web root depth-first, spending the budget on every file and link; the budget is
// checked between folders, so a folder is always listed whole.
void walk_root(const std::string& root, int64_t& budget, std::set<std::string>& found) {
  platform::FileSystem& files = platform::files();
  std::vector<std::pair<std::string, int>> stack = {{root, 0}};
  while (!stack.empty()) {
    auto [folder, depth] = std::move(stack.back());
    stack.pop_back();
    auto listing = files.list_directory(folder);
    if (!listing) continue;
    for (const platform::DirEntry& entry : *listing) {
      std::string name = decode_lossy(entry.name);
      if (entry.kind == platform::FileKind::directory) {  // links are never entered
        if (depth < kDeepestListed) stack.emplace_back(join_path(folder, name), depth + 1);
        continue;
      }
      --budget;
      if (has_script_extension(name)) found.insert(join_path(folder, name));
    }
    if (budget <= 0) return;
  }
}

}  // namespace

std::vector<std::string> scan_web_roots(WebWatchState& web, double now) {
  if (web.web_roots.empty() || !interval_due(web.last_root_scan, now, kScanInterval)) return {};
  web.last_root_scan = now;
  int64_t budget = kScanBudget;
  std::set<std::string> found;
  for (const std::string& root : web.web_roots) walk_root(root, budget, found);

  if (!web.known_scripts) {  // the first scan of the session only learns
    web.known_scripts = std::move(found);
    return {};
  }
  std::vector<std::string> fresh;
  for (const std::string& path : found) {
    if (!web.known_scripts->contains(path)) fresh.push_back(path);  // ascending, from the set
  }
  web.known_scripts->merge(found);
  // Many at once is a deployment, not an intrusion: learned, never reported.
  if (fresh.size() > kMostReported) return {};
  return fresh;
}

}  // namespace brevant
