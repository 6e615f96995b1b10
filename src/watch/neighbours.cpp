#include "watch/neighbours.h"

#include "web/web.h"

namespace brevant {

// Each subsystem joins here as it is built; a member left empty does nothing.
Neighbours built_neighbours() {
  Neighbours n;
  n.judge_web_subjects = [](WatchState& state, double now) {
    return judge_web_subjects(state, now);
  };
  n.expand_pattern_list = [](const std::vector<std::string>& patterns) {
    return expand_pattern_list(patterns);
  };
  return n;
}

}  // namespace brevant
