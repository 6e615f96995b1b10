/*
 * Turns a finding into a compact stored record and a console line, and keeps those records as one
 * JSON object per line in a file under the state folder. build_case_record takes the record and
 * its line from the same finding; append_case_record writes the record, moving an oversized store
 * aside first, and recent_cases reads back the tail of the current store only, so records moved
 * aside no longer appear there.
 */
#include "base/case_store.h"

#include "base/clock.h"
#include "base/state_files.h"
#include "base/unicode.h"
#include "platform/platform.h"

namespace brevant {
namespace {

std::string text_or_empty(const Json& finding, std::string_view member) {
  return json_text(finding, member).value_or("");
}

// A missing member becomes null, so the record has the same keys whatever the finding holds.
Json copied(const Json& finding, std::string_view member) {
  const Json* value = json_member(finding, member);
  return value != nullptr ? *value : Json(nullptr);
}

// The text `key` of each object element of the finding's array `member`, in order.
Json texts_of_objects(const Json& finding, std::string_view member, std::string_view key) {
  Json out = Json::array();
  const Json* array = json_member(finding, member);
  if (array == nullptr || !array->is_array()) return out;
  for (const Json& element : *array) {
    // An element without such a text is dropped, so the result may be shorter than the array.
    if (auto text = json_text(element, key)) out.push_back(*text);
  }
  return out;
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(separator);
    out.append(parts[i]);
  }
  return out;
}

}  // namespace

std::vector<std::string> positive_signal_ids(const Json& signals) {
  std::vector<std::string> ids;
  if (!signals.is_array()) return ids;
  for (const Json& signal : signals) {
    const Json* points = json_member(signal, "points");
    auto id = json_text(signal, "id");
    if (points == nullptr || !id) continue;
    auto value = json_i64(*points);
    if (value && *value > 0) ids.push_back(*id);
  }
  return ids;
}

std::pair<Json, std::string> build_case_record(const Json& finding) {
  Json record = Json::object();
  record["actions"] = texts_of_objects(finding, "actions", "action");
  // The time the record is built, not the finding's own observed time.
  record["at"] = whole_seconds(unix_now());
  const Json* cleanup = json_member(finding, "cleanup");
  record["cleanup"] = cleanup != nullptr && cleanup->is_array() ? *cleanup : Json::array();
  record["held"] = text_or_empty(finding, "held");
  record["key"] = copied(finding, "key");
  record["level"] = copied(finding, "level");
  record["name"] = copied(finding, "name");
  record["parent"] = text_or_empty(finding, "parent");
  record["path"] = text_or_empty(finding, "path");
  record["remotes"] = texts_of_objects(finding, "remotes", "address");
  record["score"] = copied(finding, "score");
  const Json* signals = json_member(finding, "signals");
  std::vector<std::string> ids = positive_signal_ids(signals != nullptr ? *signals : Json());
  record["signals"] = ids;

  // Joined without a separator because the text is only searched. "stopped" is tested first, so a
  // case with both actions reads STOPPED; "stop_failed" contains neither word and alone reads
  // flagged.
  std::string actions = join_array_field(record, "actions", "");
  std::string verb = actions.find("stopped") != std::string::npos  ? "STOPPED"
                     : actions.find("paused") != std::string::npos ? "PAUSED"
                                                                   : "flagged";
  std::string line = "brevant: " + verb + " " + text_or_empty(finding, "name") + " (" +
                     text_or_empty(finding, "level") + ") case " + text_or_empty(finding, "key") +
                     ": " + joined(ids, ", ");
  return {std::move(record), std::move(line)};
}

void append_case_record(std::string_view state_folder, const Json& record) {
  platform::FileSystem& files = platform::files();
  std::string store = join_path(state_folder, kCaseStoreFile);
  auto info = files.stat(store, false);
  // Rotation comes before the write and only above the limit: a store of exactly 5242880 bytes
  // still takes one more record. A failed rename is ignored and the record is appended to the
  // large store.
  if (info && info->kind == platform::FileKind::file && info->size > kCaseStoreRotateBytes) {
    (void)files.rename(store, join_path(state_folder, kOldCaseStoreFile));
  }
  (void)files.append_file(store, dump_json(record) + "\n");
}

std::vector<Json> recent_cases(std::string_view state_folder, std::size_t n) {
  // The agent rotates the store long before the limit, so its last part holds every case
  // that matters; a damaged store (a link, a FIFO) lists nothing.
  auto all_lines = read_state_lines(join_path(state_folder, kCaseStoreFile));
  if (!all_lines || !*all_lines) return {};
  // These views point into all_lines, which must stay alive and unchanged until parsing is done.
  std::vector<std::string_view> lines;
  for (const std::string& line : **all_lines) {
    if (!trim_white_space(decode_lossy(line)).empty()) lines.push_back(line);
  }
  // The last n are chosen before parsing, so skipped lines are not made up for: with 10 lines and
  // n = 3 it starts at index 7, and one damaged line there leaves two records.
  std::size_t first = lines.size() > n ? lines.size() - n : 0;
  std::vector<Json> records;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (!is_valid_utf8(lines[i])) continue;
    auto value = parse_json(lines[i]);
    if (value && value->is_object()) records.push_back(std::move(*value));
  }
  return records;
}

std::string join_array_field(const Json& object, std::string_view member,
                             std::string_view separator) {
  const Json* array = json_member(object, member);
  if (array == nullptr || !array->is_array()) return "";
  std::vector<std::string> parts;
  for (const Json& element : *array) {
    if (element.is_string()) parts.push_back(element.get<std::string>());
  }
  return joined(parts, separator);
}

}  // namespace brevant
