// The clean-up of one case: its program files and what would start them again.
#include <set>

#include "base/case_id.h"
#include "clean_win/clean_win.h"

namespace brevant {
namespace {

constexpr std::size_t kMemberTexts = 24;
constexpr std::size_t kShortestPath = 6;
constexpr std::size_t kShortestName = 7;

std::vector<std::string> member_texts(const std::vector<std::string>& eligible,
                                      const std::vector<std::string>& names) {
  std::vector<std::string> members;
  for (const std::string& path : eligible) {
    if (path.size() >= kShortestPath) members.push_back(path);
  }
  for (const std::string& name : std::set<std::string>(names.begin(), names.end())) {
    if (name.size() >= kShortestName) members.push_back(name);
  }
  if (members.size() > kMemberTexts) members.resize(kMemberTexts);
  return members;
}

}  // namespace

std::vector<CleanupOutcome> clean_up_case(const CleanupContext& context, std::string_view case_id,
                                          const std::vector<std::string>& paths,
                                          const std::vector<std::string>& names, double now) {
  if (!is_case_id(case_id)) return {};
  std::vector<std::string> eligible = quarantine_eligible_files(context, paths);
  std::vector<std::string> members = member_texts(eligible, names);
  std::vector<CleanupStep> steps;
  std::vector<HeldFile> held;
  if (!members.empty()) find_and_disable_persistence(context, case_id, members, steps, now);
  for (const std::string& path : eligible) {
    // A moved file's step is in the record already, written before the move.
    auto moved = quarantine_file(context.state_folder, case_id, path, "program file", now);
    if (moved) {
      steps.push_back(std::move(*moved));
      continue;
    }
    if (moved.error().held) {
      // Waited for, off this thread, once every file was tried (the case's waits written down
      // together): its step is recorded once the file is moved (or the wait is over); the case
      // says it waits.
      std::string why = held_file_why(moved.error().why);
      held.push_back(HeldFile{{context.state_folder, std::string(case_id), path, "program file",
                               moved.error().identity},
                              why});
      steps.push_back(failed_step("program file", path, why));
      continue;
    }
    CleanupStep failed = failed_step("program file", path, moved.error().why);
    // A step kept in the record already (of another file that took this one's place) says it.
    if (!moved.error().recorded) {
      (void)write_cleanup_record(context.state_folder, case_id, {failed}, now);
    }
    steps.push_back(std::move(failed));
  }
  if (!held.empty()) wait_for_held_files(std::move(held), now);
  std::vector<CleanupOutcome> outcomes = summarize_cleanup_steps(steps);
  if (outcomes.size() > kCaseCleanupOutcomes) outcomes.resize(kCaseCleanupOutcomes);
  return outcomes;
}

}  // namespace brevant
