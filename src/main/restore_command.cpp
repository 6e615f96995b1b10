// `restore`: puts back what a case's clean-up removed, and on a machine of its own trusts the
// case, since the owner has just vouched for its programs.
#include "agent/agent.h"
#include "base/clock.h"
#include "base/handover_files.h"
#include "clean_win/clean_win.h"
#include "main/main.h"

namespace brevant {
namespace {

// With 3 restored and 1 left, the text starts "3 thing(s) put back. 1 could not be put back"; the
// service hint needs both enrolment and something restored.
std::string restore_sentence(const RestoreCounts& counts, bool enrolled) {
  std::string sentence = std::to_string(counts.restored) + " thing(s) put back.";
  if (counts.left > 0) {
    sentence += " " + std::to_string(counts.left) +
                " could not be put back; run this again as root or an administrator.";
  }
  if (counts.restored == 0 && counts.left == 0) {
    sentence += " Nothing was cleaned up under that case.";
  }
  if (enrolled && counts.restored > 0) {
    sentence +=
        " If this machine reports to a service, mark the case as yours there too, or the agent "
        "may stop the program again.";
  }
  return sentence;
}

}  // namespace

Result<int> command_restore(const std::string& state, Args args) {
  auto case_id = case_argument(args, "restore");
  if (!case_id) return fail(case_id.error());
  CleanupContext context = new_cleanup_context(state);
  auto counts = restore_cleanup(context.state_folder, *case_id, unix_now());
  if (!counts) return fail(counts.error());
  // Read after the restore, so a credential error is returned although things may already have
  // been put back.
  auto credential = load_credential(state);
  if (!credential) return fail(credential.error());
  bool enrolled = credential->has_value();
  // Trust is stored before the verdict is learned, and a failure to store it ends the command
  // first. An enrolled machine skips both and gets the hint in the sentence instead.
  if (!enrolled && counts->restored > 0) {
    if (auto trusted = trust_case(state, *case_id, "trust"); !trusted) return fail(trusted.error());
    record_verdict(state, *case_id, true, "restore");
  }
  print_line(restore_sentence(*counts, enrolled));
  // A partial restore prints its counts and still exits with 1.
  return counts->left > 0 ? 1 : 0;
}

}  // namespace brevant
