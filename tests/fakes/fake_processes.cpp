/*
 * Keeps a process table in memory and answers the platform's process queries and actions from it.
 * Queries about one pid are logged before the pid is looked up, so those that fail are recorded
 * too. Actions go through `target`, which matches pid and start together before anything changes.
 * Restarts and forks are queued by the test and handed over once. One mutex guards the containers
 * and is not recursive, so whatever runs with it held must not call a method that locks it.
 */
#include "fakes/fake_processes.h"

#include <algorithm>

namespace brevant::fakes {

using platform::ProcessActionResult;

// The pointer goes into the vector, so it holds only while the mutex is held and until an entry is
// added or erased.
FakeProcess* FakeProcesses::find(uint32_t pid) {
  auto it = std::find_if(processes_.begin(), processes_.end(),
                         [&](const FakeProcess& p) { return p.pid == pid; });
  return it == processes_.end() ? nullptr : &*it;
}

void FakeProcesses::add(FakeProcess process) {
  std::lock_guard<std::mutex> hold(mutex_);
  // A known pid is overwritten where it stands: it keeps its place in the listing, but its suspend
  // count and pending reads become those of the new value.
  if (FakeProcess* known = find(process.pid)) {
    *known = std::move(process);
  } else {
    processes_.push_back(std::move(process));
  }
}

void FakeProcesses::remove(uint32_t pid) {
  std::lock_guard<std::mutex> hold(mutex_);
  std::erase_if(processes_, [&](const FakeProcess& p) { return p.pid == pid; });
}

bool FakeProcesses::update(uint32_t pid, const std::function<void(FakeProcess&)>& change) {
  std::lock_guard<std::mutex> hold(mutex_);
  FakeProcess* process = find(pid);
  if (process == nullptr) return false;
  // Runs with the mutex held: `change` must work on its argument alone, since calling `get` or
  // `add` from it would lock the mutex twice.
  change(*process);
  return true;
}

std::optional<FakeProcess> FakeProcesses::get(uint32_t pid) {
  std::lock_guard<std::mutex> hold(mutex_);
  FakeProcess* process = find(pid);
  if (process == nullptr) return std::nullopt;
  // A copy, so later changes to the table do not show in it.
  return *process;
}

std::vector<uint32_t> FakeProcesses::queries(const std::string& kind) {
  std::lock_guard<std::mutex> hold(mutex_);
  std::vector<uint32_t> pids;
  for (const FakeQuery& query : queries_) {
    if (query.kind == kind) pids.push_back(query.pid);
  }
  return pids;
}

std::vector<FakeQuery> FakeProcesses::all_queries() {
  std::lock_guard<std::mutex> hold(mutex_);
  return queries_;
}

void FakeProcesses::clear_queries() {
  std::lock_guard<std::mutex> hold(mutex_);
  queries_.clear();
}

std::vector<std::pair<uint32_t, uint32_t>> FakeProcesses::terminated() {
  std::lock_guard<std::mutex> hold(mutex_);
  return terminated_;
}

std::optional<std::vector<platform::ProcessRow>> FakeProcesses::list_rows() {
  // Nothing means the listing failed; an empty table gives an empty list instead.
  if (fail_list) return std::nullopt;
  std::lock_guard<std::mutex> hold(mutex_);
  std::vector<platform::ProcessRow> rows;
  for (const FakeProcess& p : processes_) rows.push_back({p.pid, p.parent, p.name, p.exec_mark});
  return rows;
}

std::optional<std::vector<uint32_t>> FakeProcesses::list_pids() {
  if (fail_list) return std::nullopt;
  std::lock_guard<std::mutex> hold(mutex_);
  std::vector<uint32_t> pids;
  for (const FakeProcess& p : processes_) pids.push_back(p.pid);
  return pids;
}

std::vector<uint32_t> FakeProcesses::take_restarted() {
  std::lock_guard<std::mutex> hold(mutex_);
  // Taking empties the queue, so each restart is told once.
  return std::exchange(restarted_, {});
}

void FakeProcesses::restart(uint32_t pid) {
  std::lock_guard<std::mutex> hold(mutex_);
  restarted_.push_back(pid);
}

std::optional<std::vector<platform::ProcessFork>> FakeProcesses::take_forks() {
  // Forks recorded while `keeps_forks` is off stay queued and come out at the first take after it
  // is turned on.
  if (!keeps_forks) return std::nullopt;
  std::lock_guard<std::mutex> hold(mutex_);
  return std::exchange(forks_, {});
}

void FakeProcesses::record_fork(uint32_t pid, uint32_t parent) {
  std::lock_guard<std::mutex> hold(mutex_);
  // The counter goes up before use and is not reset by `take_forks`: the first fork gets 1, the
  // next 2, even with a take between them.
  forks_.push_back({pid, parent, ++fork_time_});
}

platform::ImageAndStart FakeProcesses::image_and_start(uint32_t pid) {
  std::lock_guard<std::mutex> hold(mutex_);
  queries_.push_back({"image", pid});
  FakeProcess* p = find(pid);
  if (p == nullptr || !p->openable) return {};
  // With `exec_pending_reads` at 2, the first two reads give `pending_path` and a mark of 0, and
  // the third gives `path` and the real mark. The start is the same throughout.
  if (p->exec_pending_reads > 0) {
    --p->exec_pending_reads;
    return {p->pending_path, p->start, true, 0};
  }
  return {p->path, p->start, false, p->exec_mark};
}

std::optional<uint32_t> FakeProcesses::parent_pid(uint32_t pid) {
  std::lock_guard<std::mutex> hold(mutex_);
  queries_.push_back({"parent", pid});
  FakeProcess* p = find(pid);
  if (p == nullptr || !p->openable) return std::nullopt;
  // The two parents can differ: the listing shows `parent`, while this query prefers
  // `basic_parent`.
  return p->basic_parent.value_or(p->parent);
}

std::optional<std::string> FakeProcesses::command_line(uint32_t pid) {
  std::lock_guard<std::mutex> hold(mutex_);
  queries_.push_back({"command_line", pid});
  FakeProcess* p = find(pid);
  if (p == nullptr || !p->openable) return std::nullopt;
  // Blank reads are used up before the pending program is considered. With one blank and one
  // pending read, the first call gives an empty text and later calls give `pending_command_line`
  // until `image_and_start` uses up the pending read; this method does not count it down.
  if (p->blank_command_reads > 0) {
    --p->blank_command_reads;
    return std::string();
  }
  if (p->exec_pending_reads > 0) return p->pending_command_line;
  return p->command_line;
}

FakeProcess* FakeProcesses::target(uint32_t pid, uint64_t start, ProcessActionResult& result) {
  FakeProcess* p = find(pid);
  // A pid in use with another start counts as gone, so an action meant for an earlier process
  // never touches a later one with the same id. This comes before the failure checks: a mismatch
  // gives `gone` even with `fail_actions` set.
  if (p == nullptr || p->start != start) {
    result = ProcessActionResult::gone;
    return nullptr;
  }
  if (fail_actions || !p->openable) {
    result = ProcessActionResult::failed;
    return nullptr;
  }
  result = ProcessActionResult::done;
  return p;
}

ProcessActionResult FakeProcesses::suspend(uint32_t pid, uint64_t start) {
  // Called before the lock is taken, so the hook may use `remove` or `update`; `target` then sees
  // the table as the hook left it.
  if (before_suspend) before_suspend(pid);
  std::lock_guard<std::mutex> hold(mutex_);
  ProcessActionResult result;
  if (FakeProcess* p = target(pid, start, result)) ++p->suspend_count;
  return result;
}

ProcessActionResult FakeProcesses::resume(uint32_t pid, uint64_t start) {
  std::lock_guard<std::mutex> hold(mutex_);
  ProcessActionResult result;
  if (FakeProcess* p = target(pid, start, result)) {
    // The count stops at zero: resuming a running process still reports `done`.
    if (p->suspend_count > 0) --p->suspend_count;
  }
  return result;
}

platform::PauseHold FakeProcesses::keep_suspended(uint32_t pid, uint64_t start) {
  std::lock_guard<std::mutex> hold(mutex_);
  ProcessActionResult result;
  FakeProcess* p = target(pid, start, result);
  if (p == nullptr) {
    return result == ProcessActionResult::gone ? platform::PauseHold::gone
                                               : platform::PauseHold::failed;
  }
  // Resumed by another process meanwhile: suspended again, once.
  if (p->suspend_count == 0) p->suspend_count = 1;
  // The answer is whatever the test set in `hold_as`; it does not depend on whether the process
  // had to be suspended again.
  return hold_as.load();
}

void FakeProcesses::leave_suspended(uint32_t pid, uint64_t) {
  std::lock_guard<std::mutex> hold(mutex_);
  // Only notes the pid: the table is not consulted and the suspend count stays as it is.
  left_suspended_.push_back(pid);
}

std::vector<uint32_t> FakeProcesses::left_suspended() {
  std::lock_guard<std::mutex> hold(mutex_);
  return left_suspended_;
}

ProcessActionResult FakeProcesses::terminate(uint32_t pid, uint64_t start, uint32_t exit_code) {
  std::lock_guard<std::mutex> hold(mutex_);
  ProcessActionResult result;
  // Checked before the lookup, so with the flag set even an absent pid gives `failed`, and nothing
  // is removed or recorded.
  if (fail_terminate) return ProcessActionResult::failed;
  if (target(pid, start, result) != nullptr) {
    // The entry leaves the table at once, so a second terminate of the same process gives `gone`.
    std::erase_if(processes_, [&](const FakeProcess& p) { return p.pid == pid; });
    terminated_.emplace_back(pid, exit_code);
  }
  return result;
}

}  // namespace brevant::fakes
