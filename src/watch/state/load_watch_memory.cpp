// Reading back what the watcher remembered from earlier runs: the paused cases, the program
// baseline with the Defender detections already seen, the habits and the startup baseline.
// Nothing here fails: a file that is missing or damaged leaves its part of the state empty.
#include <limits>

#include "base/case_id.h"
#include "base/clip_text.h"
#include "base/state_files.h"
#include "watch/state/watch_state.h"

namespace brevant {
namespace {

constexpr uint64_t kMemoryFileMax = 32ull * 1024 * 1024;
// The longest group of origin a paused member's entry may keep (the kernel's path limit).
constexpr std::size_t kMaxOriginBytes = 4096;

// The file's bytes when it is a regular file of at most `max` bytes. Anything else (a FIFO
// would block the reader, a device never ends) counts as unreadable. `follow` decides whether a
// symbolic link is followed or refused.
std::optional<std::string> read_regular_file(const std::string& path, uint64_t max, bool follow) {
  Result<platform::FileInfo> info = platform::files().stat(path, follow);
  if (!info || info->kind != platform::FileKind::file || info->size > max) return std::nullopt;
  Result<std::string> bytes = platform::files().read_file(path);
  if (!bytes || bytes->size() > max) return std::nullopt;
  return std::move(*bytes);
}

std::optional<Json> read_json_object(const std::string& path, uint64_t max, bool follow) {
  std::optional<std::string> bytes = read_regular_file(path, max, follow);
  if (!bytes) return std::nullopt;
  std::optional<Json> value = parse_json(*bytes);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

// The start as an unsigned 64-bit count, read exactly: never through a double when it is an
// integer; a negative number gives 0, a number beyond the range the largest value.
uint64_t start_from_json(const Json& number) {
  if (number.is_number_unsigned()) return number.get<uint64_t>();
  if (number.is_number_integer()) {
    int64_t value = number.get<int64_t>();
    return value < 0 ? 0 : static_cast<uint64_t>(value);
  }
  const double value = number.get<double>();
  if (!(value > 0)) return 0;
  if (value >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(value);
}

std::optional<ProcessPair> member_pair(const Json& member) {
  if (!member.is_array() || member.size() < 2) return std::nullopt;
  std::optional<uint64_t> pid = json_u64(member[0]);
  if (!pid || !member[1].is_number()) return std::nullopt;
  return ProcessPair{static_cast<uint32_t>(*pid), start_from_json(member[1])};
}

// The group a member came from, where its entry keeps one: `[pid, start, "<group>"]`.
std::optional<std::string> member_origin(const Json& member) {
  if (member.size() < 3 || !member[2].is_string()) return std::nullopt;
  std::string origin = member[2].get<std::string>();
  if (origin.empty() || origin.size() > kMaxOriginBytes) return std::nullopt;
  return origin;
}

// One member of the paused-programs file; nothing when its key or one of its members is bad.
std::optional<PausedEntry> paused_entry(const std::string& key, const Json& value) {
  if (!is_case_id(key)) return std::nullopt;
  PausedEntry entry;
  entry.key = key;
  if (const Json* members = json_member(value, "members")) {
    if (!members->is_array()) return std::nullopt;
    for (const Json& member : *members) {
      std::optional<ProcessPair> pair = member_pair(member);
      if (!pair) return std::nullopt;
      entry.members.push_back(*pair);
      if (std::optional<std::string> origin = member_origin(member))
        entry.origins[*pair] = std::move(*origin);
    }
  }
  entry.name = clip_text(json_text(value, "name").value_or(""), 80);
  const Json* at = json_member(value, "at");
  entry.at = at ? json_number(*at).value_or(0) : 0;
  const Json* held = json_member(value, "held");
  entry.held = held && held->is_boolean() && held->get<bool>();
  return entry;
}

}  // namespace

std::optional<std::vector<PausedEntry>> read_paused_cases(const std::string& folder) {
  std::vector<PausedEntry> loaded;
  // The link itself is examined: a link planted in the folder is not followed.
  std::optional<Json> file =
      read_json_object(join_path(folder, "kestrane-paused.json"), kPausedFileMax, false);
  if (!file) return std::nullopt;
  for (const auto& [key, value] : file->items())
    if (std::optional<PausedEntry> entry = paused_entry(key, value))
      loaded.push_back(std::move(*entry));
  return loaded;
}

namespace {

std::vector<std::string> texts_of(const Json* array) {
  std::vector<std::string> texts;
  if (array == nullptr || !array->is_array()) return texts;
  for (const Json& element : *array)
    if (element.is_string()) texts.push_back(element.get<std::string>());
  return texts;
}

void read_baseline(WatchState& state, const std::string& folder) {
  std::optional<Json> file =
      read_json_object(join_path(folder, "kestrane-baseline.json"), kMemoryFileMax, true);
  if (!file) return;
  for (const auto& [name, value] : file->items()) {
    std::vector<std::string> remotes = texts_of(json_member(value, "remotes"));
    if (name == "#detections") {
      state.seen_detections = std::set<std::string>(remotes.begin(), remotes.end());
      continue;
    }
    const Json* first_member = json_member(value, "first");
    std::optional<double> first = first_member ? json_number(*first_member) : std::nullopt;
    if (!first) continue;
    const Json* last_member = json_member(value, "last");
    const double last = (last_member ? json_number(*last_member) : std::nullopt).value_or(*first);
    state.baseline[name] = BaselineEntry{std::move(remotes), *first, last};
  }
}

void read_habits(WatchState& state, const std::string& folder) {
  std::optional<Json> file =
      read_json_object(join_path(folder, "kestrane-habits.json"), kMemoryFileMax, true);
  if (!file) return;
  for (const auto& [name, value] : file->items()) {
    if (!value.is_array()) continue;
    std::vector<std::string> shapes = texts_of(&value);
    state.habits[name] = std::set<std::string>(shapes.begin(), shapes.end());
  }
}

bool is_json_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The startup baseline's strict form: blanks, one object whose values are all texts, blanks.
// Anything else, a byte-order mark included, fails the whole file.
std::optional<std::map<std::string, std::string>> strict_text_object(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size() && is_json_blank(text[begin])) ++begin;
  if (begin == text.size() || text[begin] != '{') return std::nullopt;
  std::optional<Json> value = parse_json(text.substr(begin));
  if (!value || !value->is_object()) return std::nullopt;
  std::map<std::string, std::string> map;
  for (const auto& [key, element] : value->items()) {
    if (!element.is_string()) return std::nullopt;
    map[key] = element.get<std::string>();
  }
  return map;
}

void read_startup_baseline(WatchState& state, const std::string& folder) {
  StartupBaseline baseline;
  baseline.path = join_path(folder, "kestrane-startup.json");
  std::optional<std::string> bytes = read_regular_file(baseline.path, kMemoryFileMax, true);
  std::optional<std::map<std::string, std::string>> map =
      bytes ? strict_text_object(*bytes) : std::nullopt;
  if (map) {
    baseline.fingerprints = std::move(*map);
  } else {
    baseline.baseline_new = true;
  }
  state.startup_baseline = std::move(baseline);
}

}  // namespace

void load_watch_memory(WatchState& state, const std::string& state_folder, bool clean) {
  state.state_folder = state_folder;
  state.clean = clean;
  state.paused_loaded = read_paused_cases(state_folder).value_or(std::vector<PausedEntry>{});
  read_baseline(state, state_folder);
  read_habits(state, state_folder);
  read_startup_baseline(state, state_folder);
}

}  // namespace brevant
