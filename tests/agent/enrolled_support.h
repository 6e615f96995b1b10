// A scripted stand-in for the fleet service and a watch state for driving enrolled-loop turns
// on the fake platform.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "agent/enrolled.h"
#include "fakes/fake_platform.h"

namespace brevant::testing {

using Answer = std::expected<Json, ServiceError>;

inline Answer status_answer(uint16_t code) {
  return std::unexpected(ServiceError{ServiceError::Status{code}});
}

// Both members matter: the loop counts an answer with another protocol word, or with accepted
// false, as a failed report.
inline Json accepted_answer() {
  return {{"protocol", "kestrane-v1"}, {"accepted", true}};
}

struct ServiceRecord {
  std::string path;
  std::optional<Json> body;
  std::optional<std::string> bearer;
};

// Answers per path in order; once a path's answers are used up: accepted for reports, 404
// otherwise.
class ScriptedService {
 public:
  void queue(const std::string& path, Answer answer) {
    answers_[path].push_back(std::move(answer));
  }

  ServiceCall call() {
    // The callable holds a pointer to this object and must not outlive it. Each request is
    // recorded before its answer is chosen, so failed ones are counted too.
    return [this](std::string_view path, const std::optional<Json>& body,
                  const std::optional<std::string>& bearer) -> Answer {
      records.push_back({std::string(path), body, bearer});
      // A path with nothing queued gets an empty queue here and falls through to the defaults.
      auto& queued = answers_[std::string(path)];
      if (!queued.empty()) {
        Answer answer = queued.front();
        queued.pop_front();
        return answer;
      }
      if (path == "/v1/report") return accepted_answer();
      return status_answer(404);
    };
  }

  std::size_t count(std::string_view path) const {
    std::size_t n = 0;
    for (const ServiceRecord& record : records) n += record.path == path ? 1 : 0;
    return n;
  }
  // Searches from the newest back; null if the path was never requested. The pointer leads into
  // records, so a further request may invalidate it.
  const ServiceRecord* last(std::string_view path) const {
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
      if (it->path == path) return &*it;
    }
    return nullptr;
  }

  std::vector<ServiceRecord> records;

 private:
  std::map<std::string, std::deque<Answer>> answers_;
};

// The default empty actions list matters: such a case does not open the report gate early.
inline Json finding(const std::string& key, int64_t score, Json actions = Json::array()) {
  return {{"key", key}, {"level", "SUSPECT"}, {"score", score}, {"actions", actions}};
}

// The handle is shared, so a test can inspect or poison the same state that the loop works on.
inline WatchStateHandle watch_state_in(std::string_view mode) {
  ModeFlags flags = mode_flags(mode);
  return std::make_shared<PoisonLock<WatchState>>(
      new_watch_context(nullptr, flags.act, "", flags.strength, ""));
}

}  // namespace brevant::testing
