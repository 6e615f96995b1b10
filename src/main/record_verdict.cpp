#include "base/case_store.h"
#include "main/main.h"

namespace brevant {

void record_verdict(const std::string& state, std::string_view case_id, bool mine,
                    std::string_view word) {
  std::vector<Json> records = recent_cases(state, 5000);
  const Json* record = nullptr;
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    if (json_text(*it, "key") == case_id) {
      record = &*it;
      break;
    }
  }
  if (record == nullptr) return;
  // Learning from the record joins here once learning from verdicts exists.
  (void)mine;
  (void)word;
}

}  // namespace brevant
