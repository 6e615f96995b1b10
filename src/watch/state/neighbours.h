// What the watch engine asks of the subsystems built beside it (clean-up, startup entries, the
// web watch), as a small set of functions the watch state carries. An empty function means that
// neighbour does nothing: no eligible files, no outcomes, no cases, no paths. The session fills
// it with the real ones (src/watch/neighbours.h); tests hand it stand-ins.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/json.h"

namespace brevant {

struct WatchState;

struct Neighbours {
  // The paths among `paths` whose files a clean-up may quarantine.
  std::function<std::vector<std::string>(const std::string& state_folder,
                                         const std::vector<std::string>& paths)>
      quarantine_eligible_files;
  // Cleans up after a case (persistence disabled, files quarantined), recorded in the case's
  // clean-up record; the `CleanupOutcome` objects of what it did.
  std::function<std::vector<Json>(const std::string& state_folder, const std::string& case_id,
                                  const std::vector<std::string>& paths,
                                  const std::vector<std::string>& search_texts, double now)>
      clean_up_case;
  // The startup-entry pass, called with the watch-state lock held; its cases.
  std::function<std::vector<Json>(WatchState& state, double now)> startup_pass;
  // The web watch's judge of clients and new scripts, with the watch-state lock held; its cases.
  std::function<std::vector<Json>(WatchState& state, double now)> judge_web_subjects;
  // For each pattern in order, the last 8 existing paths it matches, in sorted order.
  std::function<std::vector<std::string>(const std::vector<std::string>& patterns)>
      expand_pattern_list;
};

}  // namespace brevant
