// learned.json as the scorer's policy and learning read it: any bytes give an object, and
// learning from a verdict on top of it writes a learned file that reads back as an object.
#include "fuzz_support.h"
#include "learn/learn.h"
#include "score/score.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brevant;
  const std::string& folder = fuzzing::scratch_folder();
  fuzzing::put_state_file(kLearnedFile, fuzzing::input_text(data, size));
  Json learned = read_learned(folder);
  fuzzing::require(learned.is_object());
  PolicyTable policy;
  std::vector<ShapePair> pairs;
  if (const Json* stored = json_member(learned, "policy")) policy_table(policy, *stored);
  if (const Json* shapes = json_member(learned, "shapes")) shape_pairs(pairs, *shapes);
  for (const auto& [kind, value] : policy) fuzzing::require(value >= -2 && value <= 2 && value);

  const Json record{{"key", "k"}, {"signals", {"fan_out", "runs_from_temp", "tor_routing"}}};
  auto messages = learn_from_verdict(folder, record, size % 2 == 0, "confirm", 1.7e9);
  fuzzing::require(bool(messages));
  auto after = parse_json(fuzzing::read_scratch_file(kLearnedFile));
  fuzzing::require(after && after->is_object());
  return 0;
}
