// verdicts.jsonl as learning reads and rewrites it: any bytes before, then one verdict, give a
// file of at most the kept number of lines whose last line is that verdict.
#include "fuzz_support.h"
#include "learn/learn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brevant;
  const std::string& folder = fuzzing::scratch_folder();
  fuzzing::put_state_file(kVerdictsFile, fuzzing::input_text(data, size));
  const Json record{{"key", "newest"}, {"signals", {"fan_out", "unusual_port"}}};
  auto messages = learn_from_verdict(folder, record, false, "stop", 1.7e9);
  fuzzing::require(bool(messages));
  std::string text = fuzzing::read_scratch_file(kVerdictsFile);
  fuzzing::require(!text.empty() && text.back() == '\n');
  std::size_t lines = 0;
  for (char c : text) lines += c == '\n';
  fuzzing::require(lines <= kVerdictLineLimit);
  std::size_t start = text.rfind('\n', text.size() - 2);
  auto last = parse_json(text.substr(start == std::string::npos ? 0 : start + 1));
  fuzzing::require(last && json_text(*last, "key") == "newest");
  auto learned = parse_json(fuzzing::read_scratch_file(kLearnedFile));
  fuzzing::require(learned && learned->is_object());
  return 0;
}
