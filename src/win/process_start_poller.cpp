#include <algorithm>
#include <exception>

#include "base/unicode.h"
#include "score/score.h"
#include "win/win.h"

namespace brevant {
namespace {

// Whether the process still runs and shows no command line: its command line alone is read.
bool command_line_still_empty(uint32_t pid) {
  std::optional<std::string> line = platform::processes().command_line(pid);
  return line && line->empty();
}

}  // namespace

ProcessStartPoller::ProcessStartPoller(std::shared_ptr<ProcessLineage> lineage)
    : lineage_(std::move(lineage)), own_pid_(platform::system().own_pid()) {
  // The system keeps its records of processes made only once someone takes them: taken now,
  // the first processes made are in the lineage too, though the pass that finds them reads
  // their records before it takes them.
  if (lineage_) lineage_->take_recorded_forks();
  previous_ = snapshot_pids();
}

bool ProcessStartPoller::pass(Sender<ProcessStart>& jobs) {
  // Most passes find nothing new: when the system says so cheaply and no start waits for another
  // look, the pass ends there, with the list of the pass before still true.
  if (pending_.empty() && waiting_.empty() && platform::processes().pids_unchanged()) return true;
  const uint64_t mark = lineage_ ? lineage_->listing_mark() : 0;
  std::vector<uint32_t> current = snapshot_pids();
  if (current.empty()) return true;  // the enumeration failed: try again next pass

  // New ids, lowest first; beyond the cap they wait for the next passes.
  new_ids_.clear();
  std::set_difference(current.begin(), current.end(), previous_.begin(), previous_.end(),
                      std::back_inserter(new_ids_));
  appeared_ids_.assign(new_ids_.begin(), new_ids_.end());  // before restarts and waiters join them
  take_restarted(current);
  keep_lineage(mark, current);
  take_waiting(current);
  previous_ = std::move(current);

  take_retries();

  const auto wait_until = platform::clock().monotonic_now() + kWaitPerPass;
  bool sent = true;
  for (const std::vector<uint32_t>* ids : {&new_ids_, &retry_ids_}) {
    for (uint32_t pid : *ids) {
      if (pid != own_pid_ && sent) sent = settle(pid, wait_until, jobs);
    }
  }
  note_lookups();
  return sent;
}

void ProcessStartPoller::note_lookups() {
  if (lineage_ && !lookups_.empty()) {
    // Every program replaced before the last lookup is recorded by now: whether a lookup read a
    // program before it was replaced is settled in the order of the two.
    lineage_->take_recorded_forks();
    for (const StartLookup& lookup : lookups_) {
      lineage_->note_lookup(lookup.pid, lookup.parent, lookup.start, lookup.at, lookup.name);
    }
    lineage_->settle_execs();
  }
  lookups_.clear();
}

void ProcessStartPoller::take_restarted(const std::vector<uint32_t>& current) {
  std::vector<uint32_t> restarted = platform::processes().take_restarted();
  if (restarted.empty()) return;
  for (uint32_t pid : restarted) {
    // One that ended since is no start to report.
    if (!std::binary_search(current.begin(), current.end(), pid)) continue;
    // Whatever was learnt of its earlier program no longer holds.
    pending_.erase(pid);
    new_ids_.push_back(pid);
  }
  std::sort(new_ids_.begin(), new_ids_.end());
  new_ids_.erase(std::unique(new_ids_.begin(), new_ids_.end()), new_ids_.end());
}

void ProcessStartPoller::take_retries() {
  // Ended processes leave the pending map; the rest are retried after the new ones.
  std::erase_if(pending_, [&](const auto& entry) {
    return !std::binary_search(previous_.begin(), previous_.end(), entry.first);
  });
  retry_ids_.clear();
  // A crowd of starts not set up yet is retried in turns, from where the last pass stopped, so
  // that it costs each pass no more than its new ids do.
  auto from = pending_.size() <= kRetriesPerPass ? pending_.begin()
                                                 : pending_.upper_bound(retry_after_);
  for (auto it = from; it != pending_.end() && retry_ids_.size() < kRetriesPerPass; ++it) {
    retry_ids_.push_back(it->first);
  }
  for (auto it = pending_.begin(); it != from && retry_ids_.size() < kRetriesPerPass; ++it) {
    retry_ids_.push_back(it->first);
  }
  if (!retry_ids_.empty()) retry_after_ = retry_ids_.back();
}

void ProcessStartPoller::take_waiting(const std::vector<uint32_t>& current) {
  if (!waiting_.empty()) {
    // One that ended while it waited is no start to report.
    std::erase_if(waiting_, [&](uint32_t pid) {
      return !std::binary_search(current.begin(), current.end(), pid);
    });
    std::size_t fresh = new_ids_.size();
    new_ids_.insert(new_ids_.end(), waiting_.begin(), waiting_.end());
    std::inplace_merge(new_ids_.begin(), new_ids_.begin() + static_cast<std::ptrdiff_t>(fresh),
                       new_ids_.end());
    new_ids_.erase(std::unique(new_ids_.begin(), new_ids_.end()), new_ids_.end());
  }
  waiting_.clear();
  if (new_ids_.size() <= kNewIdsPerPass) return;
  waiting_.assign(new_ids_.begin() + kNewIdsPerPass, new_ids_.end());
  new_ids_.resize(kNewIdsPerPass);
}

bool ProcessStartPoller::settle(uint32_t pid, std::chrono::steady_clock::time_point wait_until,
                                Sender<ProcessStart>& jobs) {
  auto entry = pending_.try_emplace(pid).first;
  Pending& pending = entry->second;
  auto runs_parent_program = [&] {
    return pending.forked_passes <= kMaxForkedPasses &&
           platform::processes().image_and_start(pid).exec_pending;
  };
  // A fork seen before is looked at cheaply until it runs its own program.
  if (pending.forked_passes > 0 && runs_parent_program()) {
    ++pending.forked_passes;
    return true;
  }
  // So is one seen with a program of its own but no command line, until it shows one: a crowd
  // of such starts costs a pass a read each, and a start behind them is not held up.
  if (pending.awaits_line && pending.tries <= kMaxRetries && command_line_still_empty(pid)) {
    ++pending.tries;
    return true;
  }
  // A fork that waited its passes out is taken as the program it runs.
  bool as_fork = pending.forked_passes > kMaxForkedPasses;
  std::optional<ProcessStart> found = lookup_new_process(pid, wait_until, as_fork);
  bool has_line = found && !found->command_line.empty();
  if (found && !has_line && runs_parent_program()) {
    ++pending.forked_passes;
    return true;
  }
  bool ready = has_line || pending.tries > kMaxRetries || pending.forked_passes > kMaxForkedPasses;
  if (!ready) {
    pending.awaits_line = found.has_value();
    ++pending.tries;
    return true;
  }
  pending_.erase(entry);
  if (!found) return true;
  judge_with_its_parent(*found);
  return jobs.send(std::move(*found));
}

void ProcessStartPoller::judge_with_its_parent(ProcessStart& found) {
  uint32_t system_parent = found.parent;
  JudgedParent judged = judged_parent(lineage_.get(), found, found.forked, lookups_);
  found.parent = judged.pid;
  found.parent_name = std::move(judged.name);
  found.program_pid = judged.program_pid;
  found.program_start = judged.program_start;
  find_origin(found);
  // Tells the lineage which process the record of its making names; where the system tells of
  // no process made (or lost the record), the parent a start has when it is first looked up is
  // the best record of where it began. Told once the pass is over: a start judged in the same
  // pass as its maker is judged before the responders can have judged the maker, so the maker
  // still counts as not looked up (a shell that starts work in the background and ends at once
  // is most often still there, unjudged, in that pass).
  lookups_.push_back({found.pid, system_parent, found.start,
                      platform::processes().record_clock_now(), found.name});
}

void ProcessStartPoller::find_origin(ProcessStart& found) const {
  if (!is_script_or_download_tool(to_lower(found.name))) return;
  // A fork is walked from the program it runs, which the parent it is judged with made.
  ProcessStart walked = found;
  if (found.program_pid != 0) {
    walked.pid = found.program_pid;
    walked.start = found.program_start;
  }
  std::optional<StartOrigin> origin = start_origin(lineage_.get(), walked, running_now, lookups_);
  if (!origin) return;
  found.origin = std::move(origin->name);
  found.origin_pid = origin->pid;
  found.origin_by_records = origin->by_records;
}

void ProcessStartPoller::keep_lineage(uint64_t mark, const std::vector<uint32_t>& current) {
  if (!lineage_) return;
  lineage_->take_recorded_forks();
  // What has ended, as the listings show it: the lineage forgets only what no longer runs.
  ended_ids_.clear();
  std::set_difference(previous_.begin(), previous_.end(), current.begin(), current.end(),
                      std::back_inserter(ended_ids_));
  lineage_->note_listing(mark, ended_ids_, appeared_ids_);
}

void ProcessStartPoller::run(Sender<ProcessStart>& jobs, const std::atomic<bool>& stop) {
  platform::Clock& clock = platform::clock();
  auto last_pass = clock.monotonic_now();
  while (!stop.load()) {
    platform::processes().wait_for_starts(kPollPeriod);
    auto since = clock.monotonic_now() - last_pass;
    if (since < kMinPassGap) clock.sleep_for(kMinPassGap - since);
    last_pass = clock.monotonic_now();
    try {
      if (!pass(jobs)) return;
    } catch (...) {
      // A failed pass (out of memory) is skipped; the next one starts from what is known.
    }
  }
}

void poll_process_starts(Sender<ProcessStart> jobs, const std::atomic<bool>& stop,
                         std::shared_ptr<ProcessLineage> lineage) {
  try {
    ProcessStartPoller poller(std::move(lineage));
    poller.run(jobs, stop);
  } catch (...) {
    // Nothing may escape a thread's body; without the poller no start is reported.
  }
}

}  // namespace brevant
