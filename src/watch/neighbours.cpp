#include "watch/neighbours.h"

#include "clean_win/clean_win.h"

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
  return n;
}

}  // namespace brevant
