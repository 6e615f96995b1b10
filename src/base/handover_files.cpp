/*
 * Keeps JSON array files in the state folder by reading the whole array, changing it in memory and
 * writing it back while the folder lock is held. `trust_case` and `confirm_case` first check the
 * id and create the folder, because the lock file lives in it. The taking side uses no lock:
 * `take_decisions` renames decisions.json to a random name, and `left_decisions` finds such names
 * again by their prefix. Both parse through `read_taken`. The caller applies what it gets and then
 * calls `finish_decisions`; until then the taken file stays and `left_decisions` can return it.
 */
#include "base/handover_files.h"

#include <algorithm>

#include "base/case_id.h"
#include "base/random_hex.h"
#include "base/state_files.h"
#include "platform/platform.h"

namespace brevant {
namespace {

// Checks the id and makes sure the state folder exists.
Status prepare(std::string_view state_folder, std::string_view case_id) {
  if (!is_case_id(case_id)) return fail("Give the case id shown by `cases` (32 characters).");
  return ensure_state_folder(state_folder);
}

// The texts of a list, sorted, without duplicates.
std::vector<std::string> sorted_unique(std::vector<std::string> ids) {
  // `std::unique` drops only neighbouring equals, so the sort has to come first: b, a, b becomes
  // a, b, b and then a, b.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

Status write_array(std::string_view state_folder, std::string_view name, const Json& array) {
  return write_replace(join_path(state_folder, name), dump_json(array));
}

Status add_trusted(std::string_view state_folder, std::string_view case_id) {
  std::vector<std::string> ids;
  // Elements that are no strings are skipped and so vanish with the rewrite: ["a", 5] plus "b" is
  // stored as ["a", "b"].
  for (const Json& element : read_json_array(join_path(state_folder, kTrustedFile))) {
    if (element.is_string()) ids.push_back(element.get<std::string>());
  }
  ids.emplace_back(case_id);
  return write_array(state_folder, kTrustedFile, sorted_unique(std::move(ids)));
}

constexpr std::string_view kTakenMark = ".taken-";

// The decisions in a taken file. A file whose text is no JSON goes back to `original` when
// nothing has taken that place, and gives nothing.
std::optional<TakenDecisions> read_taken(const std::string& taken, const std::string& original) {
  platform::FileSystem& files = platform::files();
  auto text = files.read_file(taken);
  std::optional<Json> value = text ? parse_json(*text) : std::nullopt;
  // Any JSON value passes here, not just an array, so whoever uses `decisions` must check its
  // kind.
  if (value) return TakenDecisions{taken, std::move(*value)};
  auto now = files.stat(original, false);
  // A rename replaces its target, so it runs only when the stat succeeded and found the place
  // empty; otherwise a newer decisions.json could be lost.
  if (now && now->kind == platform::FileKind::missing) (void)files.rename(taken, original);
  return std::nullopt;
}

Status add_decision(std::string_view state_folder, std::string_view case_id,
                    std::string_view word) {
  Json decisions = read_json_array(join_path(state_folder, kDecisionsFile));
  // The run loop gets "trust" as the action "release"; other words go in unchanged. Entries are
  // appended without removing duplicates, so several verdicts on one case stay in the order they
  // were given.
  decisions.push_back(Json{{"action", word == "trust" ? "release" : word}, {"key", case_id}});
  return write_array(state_folder, kDecisionsFile, decisions);
}

}  // namespace

std::vector<Json> read_json_array(const std::string& path) {
  auto text = read_state_file(path);
  // Two layers to pass: the outer one is a failed read, the inner one a read that gave no text.
  // Only then is `**text` valid.
  if (!text || !*text) return {};
  auto value = parse_json(**text);
  if (!value || !value->is_array()) return {};
  return value->get<std::vector<Json>>();
}

Status trust_case(std::string_view state_folder, std::string_view case_id, std::string_view word) {
  if (auto ready = prepare(state_folder, case_id); !ready) return ready;
  auto lock = lock_state_folder(state_folder);
  if (!lock) return fail(lock.error());
  if (word == "trust") {
    // trusted.json comes first: if it can't be written, no release is queued. If only the second
    // write fails, repeating the command does no harm, as `sorted_unique` absorbs the repeated id.
    if (auto added = add_trusted(state_folder, case_id); !added) return added;
  }
  return add_decision(state_folder, case_id, word);
}

std::optional<TakenDecisions> take_decisions(std::string_view state_folder) {
  platform::FileSystem& files = platform::files();
  std::string path = join_path(state_folder, kDecisionsFile);
  auto info = files.stat(path, false);
  if (!info || info->kind != platform::FileKind::file) return std::nullopt;
  // The random part keeps this rename from landing on a taken file that an earlier run left
  // behind.
  std::string taken = path + std::string(kTakenMark) + random_hex(8);
  if (!files.rename(path, taken)) return std::nullopt;
  return read_taken(taken, path);
}

std::vector<TakenDecisions> left_decisions(std::string_view state_folder) {
  platform::FileSystem& files = platform::files();
  std::string original = join_path(state_folder, kDecisionsFile);
  std::string prefix = std::string(kDecisionsFile) + std::string(kTakenMark);
  auto entries = files.list_directory(state_folder.empty() ? "." : std::string(state_folder));
  if (!entries) return {};
  std::vector<std::pair<int64_t, std::string>> found;  // (modified, path)
  for (const platform::DirEntry& entry : *entries) {
    if (entry.kind != platform::FileKind::file || !entry.name.starts_with(prefix)) continue;
    std::string path = join_path(state_folder, entry.name);
    auto info = files.stat(path, false);
    if (info && info->kind == platform::FileKind::file) found.emplace_back(info->modified, path);
  }
  // Pairs compare by time first and by path second, so files with equal times still come out in a
  // fixed order.
  std::sort(found.begin(), found.end());
  std::vector<TakenDecisions> left;
  for (const auto& [modified, path] : found) {
    // This may move an unparsable file back to decisions.json. With two of them, the first fills
    // that place and the second then keeps its taken name.
    if (std::optional<TakenDecisions> taken = read_taken(path, original))
      left.push_back(std::move(*taken));
  }
  return left;
}

void finish_decisions(const TakenDecisions& taken) {
  (void)platform::files().remove_file(taken.path);
}

Status confirm_case(std::string_view state_folder, std::string_view case_id) {
  if (auto ready = prepare(state_folder, case_id); !ready) return ready;
  auto lock = lock_state_folder(state_folder);
  if (!lock) return fail(lock.error());
  std::vector<std::string> ids;
  for (const Json& element : read_json_array(join_path(state_folder, kConfirmedFile))) {
    if (!element.is_string()) {  // one foreign element makes the whole file count as empty
      ids.clear();
      break;
    }
    ids.push_back(element.get<std::string>());
  }
  ids.emplace_back(case_id);
  ids = sorted_unique(std::move(ids));
  // The size test keeps the iterator arithmetic in range: with fewer than 2000 ids, the end minus
  // the limit would lie before the beginning.
  if (ids.size() > kConfirmedLimit) ids.erase(ids.begin(), ids.end() - kConfirmedLimit);
  return write_array(state_folder, kConfirmedFile, ids);
}

}  // namespace brevant
