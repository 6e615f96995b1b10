#include <algorithm>
#include <map>

#include "base/clock.h"
#include "base/state_files.h"
#include "learn/learn.h"
#include "learn/verdict_records.h"
#include "platform/platform.h"

namespace brevant {
namespace {

struct Tally {
  int64_t mine = 0;
  int64_t attack = 0;
};

// An integer with its sign always shown: +1, +0, -1.
std::string signed_text(int64_t value) {
  return (value < 0 ? "" : "+") + std::to_string(value);
}

std::string joined(std::span<const std::string> parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(separator);
    out.append(parts[i]);
  }
  return out;
}

// Appends the new verdict to the file's lines, keeps the newest 1000 and writes them back.
Result<std::vector<std::string>> append_verdict_line(const std::string& path, std::string line) {
  // A damaged file (a link, a FIFO, unreadable) starts again: the rename replaces what stands
  // there without touching what a link points to.
  std::vector<std::string> lines;
  if (auto read = read_state_lines(path); read && *read) lines = std::move(**read);
  lines.push_back(std::move(line));
  if (lines.size() > kVerdictLineLimit) {
    lines.erase(lines.begin(), lines.end() - kVerdictLineLimit);
  }
  std::string text;
  for (const std::string& kept : lines) text.append(kept).push_back('\n');
  if (auto written = write_replace(path, text); !written) return fail(written.error());
  return lines;
}

// The weight the verdicts suggest for a kind: lower for programs the owner vouches for, higher
// for kinds seen only in attacks, neutral when both have shown it.
int64_t weight_target(const Tally& tally) {
  if (tally.attack == 0) return tally.mine >= 6 ? -2 : tally.mine >= 3 ? -1 : 0;
  if (tally.mine == 0) return tally.attack >= 4 ? 2 : tally.attack >= 2 ? 1 : 0;
  return 0;
}

bool is_reported_level(std::string_view level) {
  return level == "SUSPECT" || level == "HOSTILE";
}

struct WeightOutcome {
  std::vector<std::string> applied;  // "kind +0 -> -1"
  std::vector<std::string> refused;  // "kind to -1: a + b would no longer be reported"
};

// Moves each adjustable kind's weight one step toward its target unless that step would stop a
// protected shape from being reported.
WeightOutcome learn_weights(PolicyTable& policy, const std::vector<VerdictRecord>& records) {
  std::map<std::string, Tally, std::less<>> tallies;
  for (const VerdictRecord& record : records) {
    for (const std::string& kind : record.shape) {
      Tally& tally = tallies[kind];
      ++(record.mine ? tally.mine : tally.attack);
    }
  }
  const std::vector<CaseShape> protected_shapes = attack_verdict_shapes(records);
  WeightOutcome outcome;
  for (const SignalKind& row : SIGNAL_KINDS) {
    if (!is_adjustable_kind(row.kind)) continue;
    auto tally = tallies.find(row.kind);
    int64_t target = weight_target(tally == tallies.end() ? Tally{} : tally->second);
    auto entry = policy.find(row.kind);
    int64_t old = entry == policy.end() ? 0 : entry->second;
    if (target == old) continue;
    int64_t fresh = target > old ? old + 1 : old - 1;
    PolicyTable candidate = policy;
    if (fresh == 0) {
      candidate.erase(std::string(row.kind));
    } else {
      candidate[std::string(row.kind)] = fresh;
    }
    const CaseShape* hidden = nullptr;
    for (const CaseShape& shape : protected_shapes) {
      if (std::find(shape.begin(), shape.end(), row.kind) == shape.end()) continue;  // unchanged
      if (is_reported_level(shape_level(shape, policy).level) &&
          !is_reported_level(shape_level(shape, candidate).level)) {
        hidden = &shape;
        break;
      }
    }
    if (hidden != nullptr) {
      outcome.refused.push_back(std::string(row.kind) + " to " + signed_text(fresh) + ": " +
                                joined(*hidden, " + ") + " would no longer be reported");
      continue;
    }
    policy = std::move(candidate);
    outcome.applied.push_back(std::string(row.kind) + " " + signed_text(old) + " -> " +
                              signed_text(fresh));
  }
  return outcome;
}

// The pairs of kinds seen together in at least two attacks and in none of the owner's own
// programs, strongest first, at most 20.
std::vector<PairCount> attack_pairs(const std::vector<VerdictRecord>& records) {
  std::map<std::pair<std::string, std::string>, PairCount> counts;
  for (const VerdictRecord& record : records) {
    const CaseShape& shape = record.shape;  // sorted, so shape[i] < shape[j]
    for (std::size_t i = 0; i < shape.size(); ++i) {
      for (std::size_t j = i + 1; j < shape.size(); ++j) {
        PairCount& count = counts[{shape[i], shape[j]}];
        count.a = shape[i];
        count.b = shape[j];
        ++(record.mine ? count.mine : count.attack);
      }
    }
  }
  std::vector<PairCount> kept;
  for (auto& [names, count] : counts) {
    if (count.attack >= 2 && count.mine == 0) kept.push_back(std::move(count));
  }
  sort_attack_pairs(kept);
  if (kept.size() > kLearnedPairLimit) kept.resize(kLearnedPairLimit);
  return kept;
}

// The working policy: the adjustable entries of the policy learned before.
PolicyTable learned_policy(const Json& learned) {
  PolicyTable policy;
  const Json* stored = json_member(learned, "policy");
  if (stored == nullptr) return policy;
  for (const PolicyEntry& entry : adjustable_policy_entries(integer_members(*stored))) {
    policy.insert(entry);
  }
  return policy;
}

bool listed_before(const Json& learned, const PairCount& pair) {
  const Json* shapes = json_member(learned, "shapes");
  if (shapes == nullptr || !shapes->is_array()) return false;
  const Json wanted = Json::array({pair.a, pair.b});
  return std::find(shapes->begin(), shapes->end(), wanted) != shapes->end();
}

Json learned_file_json(int64_t at, const std::vector<VerdictRecord>& records,
                       const PolicyTable& policy, const std::vector<std::string>& refused,
                       const std::vector<PairCount>& pairs) {
  Json confirmed = Json::array();
  int64_t mine = 0, attack = 0;
  for (const VerdictRecord& record : records) {
    if (record.mine) {
      ++mine;
    } else {
      ++attack;
      confirmed.push_back(record.key);
    }
  }
  Json shapes = Json::array();
  for (const PairCount& pair : pairs) shapes.push_back(Json::array({pair.a, pair.b}));
  Json policy_json = Json::object();
  for (const auto& [kind, value] : policy) policy_json[kind] = value;
  return Json{{"at", at},
              {"confirmed", std::move(confirmed)},
              {"policy", std::move(policy_json)},
              {"refused", refused},
              {"shapes", std::move(shapes)},
              {"verdicts", Json{{"attack", attack}, {"mine", mine}}}};
}

}  // namespace

void sort_attack_pairs(std::vector<PairCount>& pairs) {
  std::sort(pairs.begin(), pairs.end(), [](const PairCount& x, const PairCount& y) {
    if (x.attack != y.attack) return x.attack > y.attack;
    if (x.a != y.a) return x.a < y.a;
    return x.b < y.b;
  });
}

Result<std::vector<std::string>> learn_from_verdict(std::string_view state_folder,
                                                    const Json& case_record, bool mine,
                                                    std::string_view word, double now) {
  auto key = json_text(case_record, "key");
  if (!key) return std::vector<std::string>();
  const Json* signals = json_member(case_record, "signals");
  CaseShape shape = shape_from_json(signals != nullptr ? *signals : Json());
  if (shape.empty()) return std::vector<std::string>();

  if (auto ready = ensure_state_folder(state_folder); !ready) return fail(ready.error());
  // Two commands learning at once would each rewrite the files from what they read.
  auto lock = lock_state_folder(state_folder);
  if (!lock) return fail(lock.error());

  const int64_t at = whole_seconds(now);
  Json line{{"at", at},
            {"how", word},
            {"key", *key},
            {"shape", shape},
            {"verdict", mine ? "mine" : "attack"}};
  auto lines = append_verdict_line(join_path(state_folder, kVerdictsFile), dump_json(line));
  if (!lines) return fail(lines.error());

  const std::vector<VerdictRecord> records = verdict_records(*lines);
  const Json before = read_learned(state_folder);
  PolicyTable policy = learned_policy(before);
  WeightOutcome weights = learn_weights(policy, records);
  std::vector<PairCount> pairs = attack_pairs(records);

  std::vector<std::string> messages;
  for (const std::string& applied : weights.applied) messages.push_back("weight " + applied);
  for (const PairCount& pair : pairs) {
    if (!listed_before(before, pair)) {
      messages.push_back(pair.a + " with " + pair.b + " is now a sign of attack here");
    }
  }
  Json learned = learned_file_json(at, records, policy, weights.refused, pairs);
  if (auto written = write_replace(join_path(state_folder, kLearnedFile), dump_json(learned));
      !written) {
    return fail(written.error());
  }
  return messages;
}

Status reset_learned(std::string_view state_folder) {
  // The lock is taken only when there is something to delete, so a reset with nothing learned
  // succeeds whatever the folder is and leaves nothing behind.
  bool present = false;
  for (std::string_view name : {kVerdictsFile, kLearnedFile}) {
    auto info = platform::files().stat(join_path(state_folder, name), false);
    if (!info || info->kind != platform::FileKind::missing) present = true;
  }
  if (!present) return {};
  auto lock = lock_state_folder(state_folder);
  if (!lock) return fail(lock.error());
  // Both files go even when the first cannot: either alone would bring the learning back.
  Status first;
  for (std::string_view name : {kVerdictsFile, kLearnedFile}) {
    std::string path = join_path(state_folder, name);
    Status removed = remove_if_present(path);
    if (!removed && first) first = fail(path + " cannot be removed: " + removed.error());
  }
  return first;
}

}  // namespace brevant
