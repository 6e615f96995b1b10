/*
 * Turns JSON and stored verdicts into shapes, which are lists of signal kinds, and scores such a
 * list under a policy table. Kinds that `signal_kind` does not find are dropped when read from
 * JSON and skipped in scoring. The functions keep no state between calls.
 */
#include <algorithm>

#include "base/saturating.h"
#include "learn/learn.h"

namespace brevant {

std::optional<std::string> shape_kinds(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  if (text == "learned_attack_shape" || signal_kind(text) == nullptr) return std::nullopt;
  return text;
}

CaseShape shape_from_json(const Json& value) {
  CaseShape shape;
  if (!value.is_array()) return shape;
  for (const Json& element : value) {
    if (auto kind = shape_kinds(element)) shape.push_back(std::move(*kind));
  }
  // Sorting puts equal kinds side by side so `unique` can drop repeats: b, a, b becomes a, b.
  std::sort(shape.begin(), shape.end());
  shape.erase(std::unique(shape.begin(), shape.end()), shape.end());
  return shape;
}

ShapeLevel shape_level(std::span<const std::string> kinds, const PolicyTable& policy) {
  int64_t sum = 0;
  std::set<std::string_view> categories;
  for (const std::string& kind : kinds) {
    const SignalKind* row = signal_kind(kind);
    if (row == nullptr) continue;
    int64_t points = row->points;
    if (auto entry = policy.find(kind); entry != policy.end()) {
      points = saturating_add(points, entry->second);
    }
    // A kind the policy lowers to zero or less adds neither points nor its category: 2 with an
    // entry of -2 is skipped, 3 with -2 counts 1.
    if (points <= 0) continue;
    sum += std::min<int64_t>(points, 9);  // at most 48 kinds of 9: no overflow
    categories.insert(row->category);
  }
  return {sum, level_for(sum, categories.size())};
}

std::vector<CaseShape> attack_verdict_shapes(std::span<const VerdictRecord> records) {
  std::vector<CaseShape> shapes;
  for (const VerdictRecord& record : records) {
    if (!record.mine) shapes.push_back(record.shape);
  }
  for (const ReferenceShape& row : REFERENCE_ATTACK_SHAPES) {
    CaseShape shape;
    for (std::string_view kind : row) {
      // Empty names are left out, so a shape can be shorter than its row.
      if (!kind.empty()) shape.emplace_back(kind);
    }
    shapes.push_back(std::move(shape));
  }
  return shapes;
}

std::vector<PolicyEntry> adjustable_policy_entries(std::span<const PolicyEntry> entries) {
  std::vector<PolicyEntry> kept;
  for (const PolicyEntry& entry : entries) {
    // Other values are dropped, not clamped: 3 does not become 2.
    bool step = entry.second == -2 || entry.second == -1 || entry.second == 1 || entry.second == 2;
    if (step && is_adjustable_kind(entry.first)) kept.push_back(entry);
  }
  return kept;
}

std::vector<PolicyEntry> integer_members(const Json& object) {
  std::vector<PolicyEntry> members;
  if (!object.is_object()) return members;
  for (const auto& [name, value] : object.items()) {
    // A member that gives no integer is skipped and the rest are kept.
    if (auto number = json_i64(value)) members.emplace_back(name, *number);
  }
  return members;
}

}  // namespace brevant
