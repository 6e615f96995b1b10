// The lines of verdicts.jsonl and the records learning rebuilds from them.
#include "learn/verdict_records.h"

#include <algorithm>

namespace brevant {

std::vector<VerdictRecord> verdict_records(const std::vector<std::string>& lines) {
  std::vector<VerdictRecord> records;
  for (const std::string& line : lines) {
    auto value = parse_json(line);  // a carriage return before the line feed is white space
    if (!value) continue;
    auto key = json_text(*value, "key");
    auto verdict = json_text(*value, "verdict");
    const Json* shape_value = json_member(*value, "shape");
    if (!key || !verdict || shape_value == nullptr) continue;
    if (*verdict != "mine" && *verdict != "attack") continue;
    CaseShape shape = shape_from_json(*shape_value);
    if (shape.empty()) continue;
    // Each case counts once, by its newest verdict, at the place of that verdict.
    std::erase_if(records, [&](const VerdictRecord& record) { return record.key == *key; });
    records.push_back(VerdictRecord{std::move(*key), std::move(shape), *verdict == "mine"});
  }
  if (records.size() > kVerdictRecordLimit) {
    records.erase(records.begin(), records.end() - kVerdictRecordLimit);
  }
  return records;
}

}  // namespace brevant
