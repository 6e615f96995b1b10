// Learning from the owner's verdicts: the signal kinds learning reasons about, the known attack
// shapes it must keep reportable, the verdict and learned files of the state folder, and the
// file that remembers the learning period and the programs held while the machine settles in.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "score/score.h"

namespace brevant {

// ---------------------------------------------------------------------------------------------
// Signal kinds and attack shapes

// A signal kind with the points and category learning assumes for it when it judges a shape.
struct SignalKind {
  std::string_view kind;
  int64_t points;
  std::string_view category;
};

// Every kind learning counts, in the order learning visits them (and so of its messages). The
// trust kinds are not among them.
extern const std::array<SignalKind, 48> SIGNAL_KINDS;

// The kinds whose weight learning never changes; the other kinds are the adjustable kinds.
extern const std::array<std::string_view, 15> FIXED_KINDS;

// Known attacks, each one to three kinds in the order that refusal messages name them. Shorter
// rows end in empty texts.
using ReferenceShape = std::array<std::string_view, 3>;
extern const std::array<ReferenceShape, 31> REFERENCE_ATTACK_SHAPES;

const SignalKind* signal_kind(std::string_view kind);
bool is_adjustable_kind(std::string_view kind);

// The kinds a case showed that learning can use: SIGNAL_KINDS kinds other than
// learned_attack_shape, by bytes, each once. Empty means nothing to learn from.
using CaseShape = std::vector<std::string>;

// The kind when the value is a text naming a SIGNAL_KINDS kind other than learned_attack_shape.
std::optional<std::string> shape_kinds(const Json& value);

// The shape of a JSON array of kind texts (a case record's "signals", a verdict line's
// "shape"); empty when the value is no array.
CaseShape shape_from_json(const Json& value);

struct ShapeLevel {
  int64_t sum = 0;
  std::string_view level;
};

// The level a subject showing exactly these kinds reaches at their default points moved by the
// policy: each kind with more than 0 points adds at most 9 and its category; others add nothing.
ShapeLevel shape_level(std::span<const std::string> kinds, const PolicyTable& policy);

// One case as learning counts it: its newest verdict.
struct VerdictRecord {
  std::string key;
  CaseShape shape;  // never empty
  bool mine = false;
  bool operator==(const VerdictRecord&) const = default;
};

// The shapes a learning step must not hide: those of the attack records in record order, then
// the reference shapes in table order; not deduplicated.
std::vector<CaseShape> attack_verdict_shapes(std::span<const VerdictRecord> records);

using PolicyEntry = std::pair<std::string, int64_t>;

// The entries of adjustable kinds whose value is -2, -1, 1 or 2, in the order given.
std::vector<PolicyEntry> adjustable_policy_entries(std::span<const PolicyEntry> entries);

// The members of a JSON object whose value is an integer that fits i64, in key order.
std::vector<PolicyEntry> integer_members(const Json& object);

// ---------------------------------------------------------------------------------------------
// Learning from verdicts

inline constexpr std::string_view kVerdictsFile = "verdicts.jsonl";
inline constexpr std::string_view kLearnedFile = "learned.json";
inline constexpr std::size_t kVerdictLineLimit = 1000;
inline constexpr std::size_t kVerdictRecordLimit = 500;
inline constexpr std::size_t kLearnedPairLimit = 20;

// Records the owner's verdict on a case (normally a case record: its "key" and the kinds in its
// "signals") in verdicts.jsonl, learns everything again from the newest verdict of each case and
// writes learned.json. Runs under the state folder's lock, so verdicts recorded at the same
// moment all count. Gives the messages for the owner, or the first error met while creating the
// state folder or writing a file. A case without a key or usable kinds records nothing.
Result<std::vector<std::string>> learn_from_verdict(std::string_view state_folder,
                                                    const Json& case_record, bool mine,
                                                    std::string_view word, double now);

// Forgets everything learned: removes verdicts.jsonl and learned.json. A file that is not there
// counts as removed; the first other failure is returned.
Status reset_learned(std::string_view state_folder);

// A pair of kinds seen together in cases, with the attack and mine records showing both.
struct PairCount {
  std::string a, b;  // a < b
  int64_t attack = 0;
  int64_t mine = 0;
  bool operator==(const PairCount&) const = default;
};

// Attack count descending, then the first kind, then the second, ascending by bytes.
void sort_attack_pairs(std::vector<PairCount>& pairs);

// ---------------------------------------------------------------------------------------------
// The learning period and the programs held while the machine settles in

inline constexpr std::string_view kSettledFile = "settled.json";

// {"held": the case ids by bytes, "until": the end of the learning period, null when not finite}.
Json settled_file_json(double until, const std::set<std::string>& held);

// Replaces settled.json in the state folder with that object.
Status save_settled_file(std::string_view state_folder, double until,
                         const std::set<std::string>& held);

// The JSON value stored in settled.json; nothing when it cannot be read or is no JSON.
std::optional<Json> read_settled_file(std::string_view state_folder);

}  // namespace brevant
