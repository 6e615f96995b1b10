// The pieces of the session's set-up that decide what the watcher knows before its threads
// start: the mode's flags, the agent's own ancestry, the first run and the learning period, the
// decide fallback's age and the web watcher's state.
#include <cmath>

#include "base/case_id.h"
#include "base/case_store.h"
#include "base/json.h"
#include "base/state_files.h"
#include "learn/learn.h"
#include "platform/platform.h"
#include "watch/watch.h"

namespace brevant {
namespace {

constexpr std::size_t kMaxAncestors = 16;
constexpr double kMaxLearnHours = 720;
constexpr double kMinDecideAfter = 5;

bool exists(const std::string& path) {
  auto info = platform::files().stat(path, true);
  return info && info->kind != platform::FileKind::missing;
}

const ProcessEntry* row_of(const std::vector<ProcessEntry>& rows, uint32_t pid) {
  for (const ProcessEntry& row : rows) {
    if (row.pid == pid) return &row;
  }
  return nullptr;
}

void take_settled_value(WatchState& state, const Json& value) {
  state.learning_until = 0;
  state.settled_held.clear();
  if (!value.is_object()) return;
  if (const Json* until = json_member(value, "until"); until != nullptr && until->is_number()) {
    state.learning_until = until->get<double>();
  }
  const Json* held = json_member(value, "held");
  if (held == nullptr || !held->is_array()) return;
  for (const Json& element : *held) {
    if (element.is_string() && is_case_id(element.get<std::string>())) {
      state.settled_held.insert(element.get<std::string>());
    }
  }
}

}  // namespace

const std::vector<std::string> ACCESS_LOG_PATTERNS = {
    "/var/log/nginx/*access*.log", "/var/log/apache2/*access*.log", "/var/log/httpd/*access*log",
    "C:\\inetpub\\logs\\LogFiles\\W3SVC*\\*.log"};

const std::vector<std::string> WEB_ROOTS = {"/var/www", "/usr/share/nginx/html", "/srv/www",
                                            "C:\\inetpub\\wwwroot"};

ModeFlags mode_flags(std::string_view mode) {
  if (mode == "report") return {false, 0};
  if (mode == "decide") return {true, 1};
  if (mode == "kill") return {true, 2};
  return {true, 0};
}

std::map<uint32_t, uint64_t> own_ancestry_of(uint32_t own_pid,
                                             const std::vector<ProcessEntry>& rows) {
  std::map<uint32_t, uint64_t> ancestry;
  const ProcessEntry* current = row_of(rows, own_pid);
  ancestry[own_pid] = current != nullptr ? current->start : 0;
  for (std::size_t i = 0; i < kMaxAncestors && current != nullptr; ++i) {
    uint32_t parent = current->parent;
    if (parent == 0 || ancestry.contains(parent)) break;
    const ProcessEntry* parent_row = row_of(rows, parent);
    // A parent that started after its child is another process that took a reused pid.
    if (parent_row == nullptr || parent_row->start > current->start) break;
    ancestry[parent] = parent_row->start;
    current = parent_row;
  }
  return ancestry;
}

bool is_first_run(const std::string& state_folder) {
  for (std::string_view name : {"kestrane-baseline.json", "kestrane-habits.json", "cases.jsonl"}) {
    if (exists(join_path(state_folder, name))) return false;
  }
  return true;
}

void settle_learning_period(WatchState& state, const std::string& state_folder, bool first_run,
                            double hours, double now) {
  std::string path = join_path(state_folder, kSettledFile);
  auto info = platform::files().stat(path, true);
  bool missing = info && info->kind == platform::FileKind::missing;
  auto text = missing ? Result<std::string>(fail("missing")) : platform::files().read_file(path);
  std::optional<Json> value = text ? parse_json(*text) : std::nullopt;
  if (value) {
    take_settled_value(state, *value);
    return;
  }
  state.learning_until =
      first_run && hours > 0 ? now + std::min(hours, kMaxLearnHours) * 3600.0 : 0.0;
  // Only a missing file or one that is no JSON is replaced: a file that exists and cannot be read
  // may hold a learning end this run must not overwrite.
  if (missing || text) write_settled_file(state);
}

double bounded_decide_after(double seconds) {
  return seconds > kMinDecideAfter ? seconds : kMinDecideAfter;
}

std::optional<WebWatchState> build_web_watch(const Neighbours& neighbours,
                                             const std::vector<std::string>& roots) {
  std::vector<std::string> log_files, web_roots;
  if (neighbours.expand_pattern_list)
    log_files = neighbours.expand_pattern_list(ACCESS_LOG_PATTERNS);
  for (const std::string& root : roots) {
    // A folder reached through a symbolic link is not a web root.
    auto info = platform::files().stat(root, false);
    if (info && info->kind == platform::FileKind::directory) web_roots.push_back(root);
  }
  if (log_files.empty() && web_roots.empty()) return std::nullopt;
  WebWatchState web;  // draws the key of its hash
  web.log_files = std::move(log_files);
  web.web_roots = std::move(web_roots);
  return web;
}

std::optional<WebWatchState> build_web_watch(const Neighbours& neighbours) {
  return build_web_watch(neighbours, WEB_ROOTS);
}

}  // namespace brevant
