// The PowerShell answers the agent reads: the slow-fact queries (signatures, the DNS cache,
// Defender's detections, the Security log) and the persistence search. Any output gives values
// within the readers' promises.
#include "fuzz_support.h"
#include "win/win.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brevant;
  std::vector<Json> values = powershell_values(fuzzing::input_text(data, size));
  for (const auto& [path, result] : read_signature_answer(values)) (void)result;
  for (const auto& [address, names] : read_dns_answer(values)) {
    fuzzing::require(std::is_sorted(names.begin(), names.end()));
  }
  for (const DefenderDetection& detection : read_defender_answer(values)) {
    fuzzing::require(!detection.id.empty() && !detection.name.empty());
  }
  for (const SecurityFinding& finding : read_security_answer(values)) {
    fuzzing::require(finding.count >= 1 && finding.count <= 100000);
  }
  for (const Json& element : values) {
    if (auto item = persistence_item(element)) {
      fuzzing::require(!item->kind.empty() && !item->where.empty());
      (void)dump_json(item->to_json());
    }
  }
  return 0;
}
