// settled.json as the learned command and the watch read it: any bytes give a value only when
// they are one JSON value.
#include "fuzz_support.h"
#include "learn/learn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brevant;
  std::string_view bytes = fuzzing::input_text(data, size);
  fuzzing::put_state_file(kSettledFile, bytes);
  std::optional<Json> settled = read_settled_file(fuzzing::scratch_folder());
  fuzzing::require(settled.has_value() == parse_json(bytes).has_value());
  if (settled) {
    if (const Json* until = json_member(*settled, "until")) (void)json_number(*until);
    (void)dump_json(*settled);
  }
  return 0;
}
