#include "watch/neighbours.h"

#include "clean_win/clean_win.h"
#include "startup_win/startup_win.h"
#include "web/web.h"

namespace brevant {

// Each subsystem joins here as it is built; a member left empty does nothing.
Neighbours built_neighbours() {
  Neighbours n;
  n.quarantine_eligible_files = [](const std::string& state_folder,
                                   const std::vector<std::string>& paths) {
    return quarantine_eligible_files(new_cleanup_context(state_folder), paths);
  };
  n.clean_up_case = [](const std::string& state_folder, const std::string& case_id,
                       const std::vector<std::string>& paths,
                       const std::vector<std::string>& search_texts, double now) {
    return clean_up_case(new_cleanup_context(state_folder), case_id, paths, search_texts, now);
  };
  // Called at every cycle: first the files a clean-up waits for (another program held them)
  // are tried once more, without waiting, then the startup pass runs.
  n.startup_pass = [](WatchState& state, double now) {
    (void)retry_held_files(now);
    return startup_pass(state, now);
  };
  n.judge_web_subjects = [](WatchState& state, double now) {
    return judge_web_subjects(state, now);
  };
  n.expand_pattern_list = [](const std::vector<std::string>& patterns) {
    return expand_pattern_list(patterns);
  };
  return n;
}

}  // namespace brevant
