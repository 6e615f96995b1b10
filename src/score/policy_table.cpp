/*
 * Turns loosely formed JSON into policy data, skipping unacceptable entries one by one instead of
 * rejecting the whole. Both table fillers build a fresh container and replace the caller's at the
 * end, so old entries never mix with new ones. A state file that cannot be used becomes an empty
 * object.
 */
#include "base/state_files.h"
#include "score/score.h"

namespace brevant {
namespace {

// A signal kind as the tables accept it: 3 to 40 bytes, each a to z or "_".
bool is_kind_text(std::string_view text) {
  if (text.size() < 3 || text.size() > 40) return false;
  for (char c : text) {
    if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
  }
  return true;
}

constexpr std::size_t kMaxPairElements = 40;

}  // namespace

void policy_table(PolicyTable& table, const Json& value) {
  PolicyTable fresh;
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      auto adjustment = json_i64(member);
      if (!adjustment || !is_kind_text(key)) continue;
      if (*adjustment == -2 || *adjustment == -1 || *adjustment == 1 || *adjustment == 2) {
        fresh.emplace(key, *adjustment);
      }
    }
  }
  table = std::move(fresh);
}

void shape_pairs(std::vector<ShapePair>& pairs, const Json& value) {
  std::set<ShapePair> fresh;
  if (value.is_array()) {
    std::size_t examined = 0;
    for (const Json& element : value) {
      // Rejected elements count as well: after 40 bad ones, a good 41st is not read.
      if (examined++ == kMaxPairElements) break;
      if (!element.is_array() || element.size() != 2 || !element[0].is_string() ||
          !element[1].is_string()) {
        continue;
      }
      const std::string& a = element[0].get_ref<const std::string&>();
      const std::string& b = element[1].get_ref<const std::string&>();
      if (!is_kind_text(a) || !is_kind_text(b) || a == b) continue;
      // Ordering the two kinds makes a pair and its mirror image equal, so the set keeps one of
      // them.
      fresh.insert(a < b ? ShapePair{a, b} : ShapePair{b, a});
    }
  }
  pairs.assign(fresh.begin(), fresh.end());
}

Json read_learned(std::string_view state_folder) {
  auto bytes = read_state_file(join_path(state_folder, "learned.json"));
  // Both layers of the result must hold a value before the double dereference.
  if (bytes && *bytes) {
    auto parsed = parse_json(**bytes);
    if (parsed && parsed->is_object()) return std::move(*parsed);
  }
  return Json::object();
}

}  // namespace brevant
