// Files a clean-up could not open because another program holds them (a lease being broken, a
// sharing lock): the agent's own open asked the holder to let go, and the file is tried again at
// every watch cycle, without waiting in between, until it opens (then it is quarantined at once,
// held open through the move) or the system's time for a holder has passed (then the clean-up
// records that it failed, with the reason). Any number of such files wait that time together.
#include <algorithm>
#include <mutex>

#include "clean_win/clean_win.h"
#include "platform/held_files.h"

namespace brevant {
namespace {

// A second more than the system's time: the last try comes after the system let go for sure.
constexpr double kWaitMargin = 1;

struct Waiting {
  WaitingFile file;
  double until = 0;
};

std::mutex waiting_mutex;
std::vector<Waiting> waiting;

// What a try that did not move the file leaves in the record: nothing for a Startup-folder item
// whose move failed (the item stays, as a locked one would), a "failed" step otherwise.
void record_unmoved(const WaitingFile& file, const Unmoved& why, double now) {
  if (file.kind == "startup folder item" && !why.untried && !why.held) return;
  (void)write_cleanup_record(file.state_folder, file.case_id,
                             {failed_step(file.kind, file.path, why.why)}, now);
}

}  // namespace

std::string held_file_why(std::string_view why) {
  return std::string(why) + "; another program holds it, and it is quarantined once that " +
         "program lets go (within " +
         std::to_string(static_cast<long>(platform::held_file_wait_seconds())) + " s)";
}

void wait_for_held_file(WaitingFile file, double now) {
  std::lock_guard<std::mutex> hold(waiting_mutex);
  bool known = std::any_of(waiting.begin(), waiting.end(), [&](const Waiting& w) {
    return w.file.state_folder == file.state_folder && w.file.case_id == file.case_id &&
           w.file.path == file.path;
  });
  if (known) return;
  double until = now + platform::held_file_wait_seconds() + kWaitMargin;
  waiting.push_back(Waiting{std::move(file), until});
}

std::size_t retry_held_files(double now) {
  std::vector<Waiting> due;
  {
    std::lock_guard<std::mutex> hold(waiting_mutex);
    due = std::exchange(waiting, {});
  }
  std::vector<Waiting> still;
  for (Waiting& w : due) {
    const WaitingFile& file = w.file;
    auto moved = quarantine_file(file.state_folder, file.case_id, file.path, file.kind, now);
    if (moved) continue;  // its "moved" step is in the record
    if (moved.error().held && now < w.until) {
      still.push_back(std::move(w));
      continue;
    }
    Unmoved why = moved.error();
    if (why.held) why.why += "; the program that holds it did not let go in time";
    record_unmoved(file, why, now);
  }
  std::lock_guard<std::mutex> hold(waiting_mutex);
  // Files added meanwhile stay after those that waited longer.
  still.insert(still.end(), std::make_move_iterator(waiting.begin()),
               std::make_move_iterator(waiting.end()));
  waiting = std::move(still);
  return waiting.size();
}

std::size_t held_files_waiting() {
  std::lock_guard<std::mutex> hold(waiting_mutex);
  return waiting.size();
}

void forget_held_files() {
  std::lock_guard<std::mutex> hold(waiting_mutex);
  waiting.clear();
}

}  // namespace brevant
