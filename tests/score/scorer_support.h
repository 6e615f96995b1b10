// Shared by the scorer's tests: scoring a view and picking out the signals of one step.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "score/score.h"

// Views are written with designated initializers that name only the fields a case is about; the
// rest keep their defaults on purpose, which g++ 12 warns about under -Wextra.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace brevant::testing {

inline constexpr double kNow = 1'000'000;

inline Assessment judge(const ProcessView& view, const PolicyTable& policy = {},
                        const std::vector<ShapePair>& pairs = {}, double now = kNow) {
  return score_process(view, now, policy, pairs, "c:\\windows\\");
}

// The signals of the given kinds, in the order raised.
inline std::vector<Signal> signals_of(const Assessment& assessment,
                                      std::initializer_list<std::string_view> ids) {
  std::vector<Signal> out;
  for (const Signal& signal : assessment.signals) {
    if (std::find(ids.begin(), ids.end(), signal.id) != ids.end()) out.push_back(signal);
  }
  return out;
}

inline std::vector<std::string> ids_of(const Assessment& assessment) {
  std::vector<std::string> ids;
  for (const Signal& signal : assessment.signals) ids.push_back(signal.id);
  return ids;
}

// One view and the signals one step must raise for it (none: the step stays silent).
struct StepCase {
  std::string label;
  ProcessView view;
  std::vector<Signal> expected;
};

inline void check_step(const std::vector<StepCase>& cases,
                       std::initializer_list<std::string_view> ids) {
  for (const StepCase& c : cases) {
    EXPECT_EQ(signals_of(judge(c.view), ids), c.expected) << c.label;
  }
}

inline RemoteEndpoint remote(std::string address, uint16_t port,
                             std::vector<std::string> names = {}) {
  return RemoteEndpoint{std::move(address), port, std::move(names)};
}

}  // namespace brevant::testing
