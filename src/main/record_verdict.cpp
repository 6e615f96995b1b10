#include "base/case_store.h"
#include "base/clock.h"
#include "learn/learn.h"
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
  // The hand-over stands even when learning fails, so a failure is not reported.
  auto messages = learn_from_verdict(state, *record, mine, word, unix_now());
  if (!messages) return;
  for (const std::string& message : *messages) print_line("Learned: " + message + ".");
}

}  // namespace brevant
