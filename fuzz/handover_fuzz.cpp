// The owner's hand-over files (trusted.json, decisions.json, confirmed.json) as trust and
// confirm read and rewrite them: whatever a file held, the command succeeds and the new file is a
// JSON array that holds the new case.
#include <algorithm>

#include "base/handover_files.h"
#include "fuzz_support.h"

namespace {

using namespace brevant;

const std::string kId = "0123456789abcdef0123456789abcdef";

std::optional<Json> written(std::string_view name) {
  return parse_json(fuzzing::read_scratch_file(name));
}

bool holds_id(const Json& array) {
  return std::find(array.begin(), array.end(), Json(kId)) != array.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view names[] = {kTrustedFile, kDecisionsFile, kConfirmedFile};
  std::string_view name = names[data[0] % 3];
  std::string_view bytes = fuzzing::input_text(data + 1, size - 1);
  const std::string& folder = fuzzing::scratch_folder();

  fuzzing::put_state_file(name, bytes);
  fuzzing::require(bool(trust_case(folder, kId, "trust")));
  auto trusted = written(kTrustedFile);
  fuzzing::require(trusted && trusted->is_array() && holds_id(*trusted));
  fuzzing::require(std::is_sorted(trusted->begin(), trusted->end()));
  auto decisions = written(kDecisionsFile);
  fuzzing::require(decisions && decisions->is_array() && !decisions->empty());
  fuzzing::require(decisions->back() == Json({{"action", "release"}, {"key", kId}}));

  fuzzing::put_state_file(name, bytes);
  fuzzing::require(bool(confirm_case(folder, kId)));
  auto confirmed = written(kConfirmedFile);
  fuzzing::require(confirmed && confirmed->is_array());
  // A full list keeps the ids that sort last, which may leave this one out.
  fuzzing::require(confirmed->size() < kConfirmedLimit ? holds_id(*confirmed)
                                                       : confirmed->size() == kConfirmedLimit);
  return 0;
}
