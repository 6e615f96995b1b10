// Files a clean-up could not open because another program holds them (a lease being broken, a
// sharing lock). The agent's own open asked the holder to let go; an open that waits for the
// system to take the file from its holder runs off the watch cycle's thread (held_file_openers),
// and every watch cycle takes what it opened, or tries once more without waiting, and quarantines
// the file then, held open through the move, or records that it failed once the system's time
// for a holder has passed. Only the file first found is taken: another one at its path is a
// failure with the reason. Each wait is written down in the case's record ("waiting", with the
// file's identity and the wait's end), so a new run takes it up again. Any number of such files
// wait that time together.
#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "base/case_id.h"
#include "base/state_files.h"
#include "clean_win/case_lock.h"
#include "clean_win/clean_win.h"
#include "clean_win/held_file_openers.h"
#include "clean_win/identities.h"
#include "clean_win/paths.h"
#include "clean_win/record_file.h"
#include "platform/held_files.h"

namespace brevant {
namespace {

// A second more than the system's time: the last try comes after the system let go for sure.
constexpr double kWaitMargin = 1;
constexpr std::string_view kWaitingStep = "waiting";
constexpr std::string_view kStartupItem = "startup folder item";

struct Waiting {
  WaitingFile file;
  double until = 0;
  CleanupStep step;  // the "waiting" step in the case's record
  std::shared_ptr<HeldFileOpening> opening;
  // The wait was counted again from when its open began (it had waited for a free opener).
  bool counted_from_open = false;
  // Its step was written to the record (a wait that could not be written goes on in this run).
  bool recorded = true;
};

std::mutex waiting_mutex;
std::vector<Waiting> waiting;

CleanupStep waiting_step(const WaitingFile& file, std::string_view why, double until) {
  return {{"do", kWaitingStep},        {"kind", file.kind},
          {"where", file.path},        {"why", std::string(why)},
          {"volume", file.identity.volume}, {"file_id", file.identity.file_id},
          {"file_id_high", file.identity.file_id_high}, {"until", until}};
}

bool same_file_entry(const Waiting& w, const WaitingFile& file) {
  return w.file.state_folder == file.state_folder && w.file.case_id == file.case_id &&
         w.file.path == file.path;
}

// Adds the wait unless the file waits already; true when added.
bool add_waiting(Waiting w) {
  std::lock_guard<std::mutex> hold(waiting_mutex);
  bool known = std::any_of(waiting.begin(), waiting.end(),
                           [&](const Waiting& other) { return same_file_entry(other, w.file); });
  if (known) return false;
  w.opening = start_held_file_open(w.file.path, w.file.identity);
  waiting.push_back(std::move(w));
  return true;
}

// The wait is over: its step leaves the record, and the step that ends it (if any) comes in.
void end_wait(const Waiting& w, std::optional<CleanupStep> last, double now) {
  (void)change_cleanup_record(w.file.state_folder, w.file.case_id, now,
                              [&](std::vector<Json>& steps) {
                                auto found = std::find(steps.begin(), steps.end(), w.step);
                                if (found != steps.end()) steps.erase(found);
                                if (last) steps.push_back(std::move(*last));
                              });
}

// What a try that did not move the file leaves in the record: nothing for a Startup-folder item
// whose move failed (the item stays, as a locked one would), a "failed" step otherwise.
std::optional<CleanupStep> unmoved_step(const WaitingFile& file, const Unmoved& why) {
  if (file.kind == kStartupItem && !why.untried && !why.held) return std::nullopt;
  if (why.recorded) return std::nullopt;  // its step is in the record already
  return failed_step(file.kind, file.path, why.why);
}

// True while the case's record still holds the file's "waiting" step: a restore or `trust` of
// the case ends the wait by taking it out.
bool still_waiting(const Waiting& w) {
  if (!w.recorded) return true;
  RecordRead record = read_cleanup_record(cleanup_record_path(w.file.state_folder, w.file.case_id));
  return record.state == RecordState::record &&
         std::find(record.steps.begin(), record.steps.end(), w.step) != record.steps.end();
}

// A file whose open waited for a free opener (more held files than opens at once) gets its whole
// wait from when that open began, as if it had been the only one.
void count_from_open(Waiting& w, double now) {
  if (w.counted_from_open || !w.opening->queued() || !w.opening->began()) return;
  w.until = std::max(w.until, now + platform::held_file_wait_seconds() + kWaitMargin);
  w.counted_from_open = true;
}

// One try of a waiting file: through what its waiting open opened, when it did; true when the
// wait goes on. It is moved only under the case's lock, while its waiting step is still in the
// record: a restore of the case meanwhile keeps it where it is.
bool try_waiting(Waiting& w, double now) {
  const WaitingFile& file = w.file;
  auto lock = lock_case(file.state_folder, file.case_id, std::chrono::milliseconds(0));
  if (lock && !*lock) return true;  // a restore of the case is at work: after it
  if (!still_waiting(w)) return false;
  count_from_open(w, now);
  std::unique_ptr<platform::OpenEntry> opened;
  bool open_over = false;
  if (auto result = w.opening->take()) {
    open_over = true;
    if (*result) opened = std::move(**result);
  }
  auto moved = quarantine_held_file(file.state_folder, file.case_id, file.path, file.kind,
                                    file.identity, std::move(opened), now);
  if (moved) {
    end_wait(w, std::nullopt, now);  // its "moved" step is in the record
    return false;
  }
  // An open still waiting for a free opener has not asked the holder yet.
  bool unasked = w.opening->queued() && !w.opening->began();
  if (moved.error().held && (now < w.until || unasked)) {
    // The waiting open failed (a folder on the way could not be reached): another one.
    if (open_over) w.opening = start_held_file_open(file.path, file.identity);
    return true;
  }
  Unmoved why = moved.error();
  if (why.held) why.why += "; the program that holds it did not let go in time";
  end_wait(w, unmoved_step(file, why), now);
  return false;
}

// The waits a case's record holds that a later "moved" step of the same place has not ended.
std::size_t resume_case(std::string_view state_folder, std::string_view case_id) {
  RecordRead record = read_cleanup_record(cleanup_record_path(state_folder, case_id));
  if (record.state != RecordState::record) return 0;
  std::size_t resumed = 0;
  for (auto step = record.steps.begin(); step != record.steps.end(); ++step) {
    if (json_text(*step, "do") != kWaitingStep) continue;
    std::string where = json_text(*step, "where").value_or("");
    std::string kind = json_text(*step, "kind").value_or("");
    std::optional<FileIdentity> identity = recorded_identity(*step);
    std::optional<double> until;
    if (const Json* member = json_member(*step, "until")) until = json_number(*member);
    if (where.empty() || kind.empty() || !identity || !until) continue;
    bool moved_since = std::any_of(std::next(step), record.steps.end(), [&](const Json& later) {
      return json_text(later, "do") == "moved" && json_text(later, "where") == where;
    });
    Waiting w{{std::string(state_folder), std::string(case_id), where, kind, *identity},
              *until,
              *step,
              nullptr};
    if (moved_since) {
      end_wait(w, std::nullopt, *until);
      continue;
    }
    if (add_waiting(std::move(w))) ++resumed;
  }
  return resumed;
}

}  // namespace

std::string held_file_why(std::string_view why) {
  return std::string(why) + "; another program holds it, and it is quarantined once that " +
         "program lets go (within " +
         std::to_string(static_cast<long>(platform::held_file_wait_seconds())) + " s)";
}

void wait_for_held_files(std::vector<HeldFile> files, double now) {
  double until = now + platform::held_file_wait_seconds() + kWaitMargin;
  std::vector<Waiting> added;
  {
    std::lock_guard<std::mutex> hold(waiting_mutex);
    for (HeldFile& held : files) {
      bool known = std::any_of(waiting.begin(), waiting.end(),
                               [&](const Waiting& w) { return same_file_entry(w, held.file); });
      if (known) continue;
      CleanupStep step = waiting_step(held.file, held.why, until);
      added.push_back(Waiting{std::move(held.file), until, std::move(step), nullptr});
    }
  }
  // Written down first, one write for the case's files, so a new run takes the waits up; a
  // wait that cannot be written still goes on in this run.
  std::map<std::pair<std::string, std::string>, std::vector<CleanupStep>> records;
  for (const Waiting& w : added) {
    records[{w.file.state_folder, w.file.case_id}].push_back(w.step);
  }
  std::set<std::pair<std::string, std::string>> unwritten;
  for (const auto& [record, steps] : records) {
    if (!write_cleanup_record(record.first, record.second, steps, now)) unwritten.insert(record);
  }
  for (Waiting& w : added) {
    w.recorded = !unwritten.contains({w.file.state_folder, w.file.case_id});
    Waiting kept{w.file, w.until, w.step, nullptr};
    if (!add_waiting(std::move(w))) end_wait(kept, std::nullopt, now);
  }
}

std::size_t resume_held_files(std::string_view state_folder) {
  auto names = platform::files().list_directory(join_path(state_folder, "cleanup"));
  if (!names) return 0;
  std::size_t resumed = 0;
  for (const platform::DirEntry& entry : *names) {
    constexpr std::string_view kTail = ".json";
    std::string_view name = entry.name;
    if (entry.kind != platform::FileKind::file || !name.ends_with(kTail)) continue;
    std::string_view case_id = name.substr(0, name.size() - kTail.size());
    if (is_case_id(case_id)) resumed += resume_case(state_folder, case_id);
  }
  return resumed;
}

std::size_t retry_held_files(double now) {
  std::vector<Waiting> due;
  {
    std::lock_guard<std::mutex> hold(waiting_mutex);
    due = std::exchange(waiting, {});
  }
  std::vector<Waiting> still;
  for (Waiting& w : due) {
    if (try_waiting(w, now)) still.push_back(std::move(w));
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

Status end_held_file_waits(std::string_view state_folder, std::string_view case_id, double now) {
  if (!is_case_id(case_id)) return {};
  // No record, or none that can be read as one (left as it is): no step waits.
  RecordRead record = read_cleanup_record(cleanup_record_path(state_folder, case_id));
  auto waits = [](const Json& step) { return json_text(step, "do") == kWaitingStep; };
  if (record.state != RecordState::record ||
      std::none_of(record.steps.begin(), record.steps.end(), waits)) {
    return {};
  }
  auto lock = lock_case(state_folder, case_id, kCaseLockWait);
  if (!lock) return fail(lock.error());
  if (!*lock) return fail("a restore of the case is still running");
  auto changed = change_cleanup_record(state_folder, case_id, now, [&](std::vector<Json>& steps) {
    std::erase_if(steps, waits);
  });
  if (!changed) return fail(changed.error());
  return {};
}

void forget_held_files() {
  std::lock_guard<std::mutex> hold(waiting_mutex);
  waiting.clear();
}

}  // namespace brevant
