// cases.jsonl as the case commands read it: any bytes give at most the asked number of case
// records, each an object, and the printed case line never fails.
#include "base/case_store.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brevant;
  fuzzing::put_state_file(kCaseStoreFile, fuzzing::input_text(data, size));
  std::vector<Json> records = recent_cases(fuzzing::scratch_folder(), 30);
  fuzzing::require(records.size() <= 30);
  for (const Json& record : records) {
    fuzzing::require(record.is_object());
    (void)dump_json(record);
    (void)join_array_field(record, "signals", ", ");
  }
  return 0;
}
