// The lineage of starts: under which process each one began, so that what a program started
// stays its own after its makers are gone and the start was moved under another parent, however
// long ago it began. A record names a process only while that process is the one that started:
// an id taken over by another process never brings that process into a tree. Bounded by the
// number of starts kept; nothing is done while no process starts.
#include <algorithm>
#include <limits>
#include <unordered_set>

#include "win/win.h"

namespace brevant {
namespace {

constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();

// Inserts `slot` into `slots`, kept in the order of `time_of`, after those of the same time.
template <typename TimeOf>
void insert_by_time(std::vector<uint32_t>& slots, uint32_t slot, TimeOf time_of) {
  auto at = slots.end();
  while (at != slots.begin() && time_of(*(at - 1)) > time_of(slot)) --at;
  slots.insert(at, slot);
}

}  // namespace

void ProcessLineage::keep(uint32_t pid, uint32_t parent, uint64_t time, uint64_t process_start) {
  if (kept_ >= kMaxStarts) make_room();
  Slot slot;
  if (!free_.empty()) {
    slot = free_.back();
    free_.pop_back();
  } else {
    slot = static_cast<Slot>(slots_.size());
    slots_.emplace_back();
  }
  slots_[slot] = Noted{pid, parent, time, next_seq_++, process_start, kRunning, time, false, true};
  ++kept_;
  last_time_ = std::max(last_time_, time);
  auto time_of = [this](Slot s) { return slots_[s].time; };
  insert_by_time(by_parent_[parent], slot, time_of);
  insert_by_time(of_pid_[pid], slot, time_of);
}

void ProcessLineage::note_forks(const std::vector<platform::ProcessFork>& forks) {
  if (forks.empty()) return;
  std::lock_guard<std::mutex> hold(mutex_);
  for (const platform::ProcessFork& fork : forks) keep(fork.pid, fork.parent, fork.time, 0);
}

void ProcessLineage::note_execs(const std::vector<platform::ProcessExec>& execs) {
  if (execs.empty()) return;
  std::lock_guard<std::mutex> hold(mutex_);
  for (const platform::ProcessExec& exec : execs) {
    if (held_execs_.size() >= kMaxHeldExecs) break;
    held_execs_.push_back(exec);
  }
}

bool ProcessLineage::take_recorded_forks() {
  platform::Processes& processes = platform::processes();
  std::optional<std::vector<platform::ProcessFork>> forks = processes.take_forks();
  if (forks) note_forks(*forks);
  note_execs(processes.take_execs());
  return forks.has_value();
}

void ProcessLineage::note_lookup(uint32_t pid, uint32_t parent, uint64_t start, uint64_t at,
                                 std::string_view name) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (at != 0) settle_execs_before(at);
  if (start == 0) return;
  auto looked_at = [&](Noted& noted) {
    noted.program_looked_at = true;
    if (name.empty()) return;
    std::vector<Named>& names = noted.names;
    if (!names.empty() && names.back().began == noted.program_began) {
      names.back().name = name;
      return;
    }
    if (names.size() >= kMaxNamesPerStart) names.erase(names.begin());
    names.push_back({noted.program_began, std::string(name)});
  };
  if (auto starts = of_pid_.find(pid); starts != of_pid_.end()) {
    Noted& newest = slots_[starts->second.back()];
    // Looked up again after it replaced its program, or the record of the process made, not yet
    // told which process it names: this one.
    bool same = newest.process_start == start ||
                (newest.process_start == 0 && newest.ended_by == kRunning);
    if (same) {
      newest.process_start = start;
      looked_at(newest);
      return;
    }
  }
  keep(pid, parent, last_time_ + 1, start);
  looked_at(slots_[of_pid_[pid].back()]);
}

void ProcessLineage::settle_execs() {
  std::lock_guard<std::mutex> hold(mutex_);
  settle_execs_before(std::numeric_limits<uint64_t>::max());
}

void ProcessLineage::settle_execs_before(uint64_t until) {
  if (held_execs_.empty()) return;
  std::ranges::sort(held_execs_, {}, &platform::ProcessExec::time);
  auto end = std::ranges::find_if(held_execs_, [&](const auto& exec) { return exec.time >= until; });
  for (auto it = held_execs_.begin(); it != end; ++it) settle_exec(*it);
  held_execs_.erase(held_execs_.begin(), end);
}

void ProcessLineage::settle_exec(const platform::ProcessExec& exec) {
  auto starts = of_pid_.find(exec.pid);
  if (starts == of_pid_.end()) return;
  Slot slot = starts->second.back();
  Noted& noted = slots_[slot];
  if (noted.ended_by != kRunning || noted.time > exec.time) return;
  if (!noted.program_looked_at && noted.program_began < exec.time) {
    std::vector<Span>& spans = unjudged_[slot];
    if (spans.size() < kMaxUnjudgedSpans) {
      spans.push_back({noted.program_began, exec.time});
    } else {
      spans.back().until = exec.time;
    }
  }
  noted.program_began = exec.time;
  noted.program_looked_at = false;
}

uint64_t ProcessLineage::listing_mark() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return next_seq_;
}

void ProcessLineage::note_listing(uint64_t mark, const std::vector<uint32_t>& gone,
                                  const std::vector<uint32_t>& appeared) {
  std::lock_guard<std::mutex> hold(mutex_);
  // Gone from a listing taken after it was noted: it has ended.
  for (uint32_t pid : gone) end_before(pid, mark);
  // New in this listing, so missing from the one before: what was noted before that one was
  // taken names a process that had ended by then.
  for (uint32_t pid : appeared) end_before(pid, previous_mark_);
  previous_mark_ = mark;
  last_gone_.assign(gone.begin(), gone.end());
  std::ranges::sort(last_gone_);
}

void ProcessLineage::end_before(uint32_t pid, uint64_t seq) {
  auto starts = of_pid_.find(pid);
  if (starts == of_pid_.end()) return;
  for (Slot slot : starts->second) {
    Noted& noted = slots_[slot];
    // What began under it was recorded by now: a start recorded later is not its own.
    if (noted.seq < seq && noted.ended_by == kRunning) noted.ended_by = last_time_ + 1;
  }
}

std::optional<ProcessLineage::Slot> ProcessLineage::own_start(uint32_t pid, uint64_t start) const {
  auto starts = of_pid_.find(pid);
  if (starts == of_pid_.end()) return std::nullopt;
  Slot newest = starts->second.back();
  const Noted& noted = slots_[newest];
  bool same = noted.process_start != 0 ? noted.process_start == start || start == 0
                                       : noted.ended_by == kRunning;
  if (same) return newest;
  return std::nullopt;
}

std::optional<uint64_t> ProcessLineage::next_start(uint32_t pid, uint64_t time) const {
  auto starts = of_pid_.find(pid);
  if (starts == of_pid_.end()) return std::nullopt;
  for (Slot slot : starts->second) {
    if (slots_[slot].time > time) return slots_[slot].time;
  }
  return std::nullopt;
}

std::vector<uint32_t> ProcessLineage::started_under(uint32_t pid, uint64_t start,
                                                    const Listed& listed,
                                                    std::size_t limit) const {
  std::lock_guard<std::mutex> hold(mutex_);
  // A process is one id over a stretch of time: from its start to the next start given its id,
  // or to the moment it was found ended.
  struct Holder {
    uint32_t pid;
    uint64_t from, until;
  };
  uint64_t from = 0;
  if (std::optional<Slot> own = own_start(pid, start)) {
    from = slots_[*own].time;
  } else if (auto starts = of_pid_.find(pid); starts != of_pid_.end()) {
    // Its own start went unrecorded: it began after the last one recorded under its id ended.
    const Noted& newest = slots_[starts->second.back()];
    from = newest.ended_by != kRunning ? newest.ended_by : newest.time;
  }
  std::vector<Holder> to_expand{{pid, from, kNever}};
  std::vector<Slot> found;
  std::unordered_set<Slot> seen;  // starts already met, whatever the path to them
  while (!to_expand.empty() && found.size() < limit) {
    Holder holder = to_expand.back();
    to_expand.pop_back();
    auto children = by_parent_.find(holder.pid);
    if (children == by_parent_.end()) continue;
    for (Slot slot : children->second) {
      const Noted& child = slots_[slot];
      if (child.time < holder.from || child.time >= holder.until) continue;
      if (!seen.insert(slot).second) continue;
      std::optional<uint64_t> next = next_start(child.pid, child.time);
      std::optional<uint64_t> now;
      if (!next && child.ended_by == kRunning) now = listed(child.pid);
      if (now && (child.process_start == 0 || child.process_start == *now)) {
        found.push_back(slot);
        if (found.size() >= limit) break;
      } else {
        // Gone, or its id went to another process: what began under it while it ran is its own.
        uint64_t until = next ? *next : child.ended_by != kRunning ? child.ended_by : kNever;
        to_expand.push_back({child.pid, child.time, until});
      }
    }
  }
  std::sort(found.begin(), found.end(), [this](Slot a, Slot b) {
    return std::pair(slots_[a].time, slots_[a].seq) < std::pair(slots_[b].time, slots_[b].seq);
  });
  std::vector<uint32_t> pids;
  for (Slot slot : found) {
    if (std::find(pids.begin(), pids.end(), slots_[slot].pid) == pids.end())
      pids.push_back(slots_[slot].pid);
  }
  return pids;
}

ProcessLineage::Maker ProcessLineage::maker_of_slot(Slot slot) const {
  const Noted& child = slots_[slot];
  auto starts = of_pid_.find(child.parent);
  if (starts == of_pid_.end()) return Maker{.pid = child.parent};
  // Its own start: the latest one of its id not later than the child's.
  for (auto it = starts->second.rbegin(); it != starts->second.rend(); ++it) {
    if (slots_[*it].time <= child.time) return as_maker(*it, child.time);
  }
  return Maker{.pid = child.parent};
}

ProcessLineage::Maker ProcessLineage::as_maker(Slot own_slot,
                                               std::optional<uint64_t> made_at) const {
  const Noted& own = slots_[own_slot];
  Maker maker;
  maker.pid = own.pid;
  maker.recorded = true;
  maker.process_start = own.process_start;
  maker.made_at = own.time;
  maker.ended = own.ended_by != kRunning || next_start(own.pid, own.time).has_value();
  if (auto spans = unjudged_.find(own_slot); made_at && spans != unjudged_.end()) {
    maker.program_unjudged = std::ranges::any_of(spans->second, [&](const Span& span) {
      return span.from <= *made_at && *made_at < span.until;
    });
  }
  if (!maker.program_unjudged) maker.name = name_at(own_slot, made_at);
  return maker;
}

std::string ProcessLineage::name_at(Slot slot, std::optional<uint64_t> time) const {
  const Noted& own = slots_[slot];
  // The program it runs now, where that one ran then (or it is not known when): named only when
  // a lookup read it.
  if (!time || own.program_began <= *time) {
    bool named = own.program_looked_at && !own.names.empty() &&
                 own.names.back().began == own.program_began;
    return named ? own.names.back().name : std::string();
  }
  // One it ran before: the newest named that began by then. A program between the two that no
  // lookup read is one of the stretches the caller has already looked at.
  for (auto it = own.names.rbegin(); it != own.names.rend(); ++it) {
    if (it->began <= *time) return it->name;
  }
  return {};
}

std::optional<ProcessLineage::Maker> ProcessLineage::maker_of(uint32_t pid, uint64_t start) const {
  std::lock_guard<std::mutex> hold(mutex_);
  if (std::optional<Slot> own = own_start(pid, start)) return maker_of_slot(*own);
  // A record read before the listing that first showed its process counts that process as
  // ended; the newest record of the id that no lookup has claimed is still the best guess
  // for a start being looked up now.
  auto starts = of_pid_.find(pid);
  if (starts == of_pid_.end()) return std::nullopt;
  Slot newest = starts->second.back();
  if (slots_[newest].process_start != 0) return std::nullopt;
  return maker_of_slot(newest);
}

std::optional<ProcessLineage::Maker> ProcessLineage::looked_up_maker(uint32_t pid,
                                                                     uint64_t made_start) const {
  std::lock_guard<std::mutex> hold(mutex_);
  auto starts = of_pid_.find(pid);
  if (starts == of_pid_.end()) return std::nullopt;
  Slot newest = starts->second.back();
  const Noted& own = slots_[newest];
  if (own.process_start == 0 || (made_start != 0 && own.process_start > made_start))
    return std::nullopt;
  if (own.ended_by != kRunning && !std::ranges::binary_search(last_gone_, pid))
    return std::nullopt;
  return as_maker(newest, std::nullopt);
}

std::optional<ProcessLineage::Maker> ProcessLineage::maker_of(const Maker& made) const {
  if (!made.recorded) return std::nullopt;
  std::lock_guard<std::mutex> hold(mutex_);
  auto starts = of_pid_.find(made.pid);
  if (starts == of_pid_.end()) return std::nullopt;
  for (Slot slot : starts->second) {
    if (slots_[slot].time == made.made_at) return maker_of_slot(slot);
  }
  return std::nullopt;
}

std::size_t ProcessLineage::size() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return kept_;
}

void ProcessLineage::make_room() {
  // Which starts must stay: those that may still run, and those with such a start under them.
  // Latest first, so that what began under a start is settled before the start itself.
  std::vector<Slot> by_time;
  by_time.reserve(kept_);
  for (Slot slot = 0; slot < slots_.size(); ++slot) {
    if (slots_[slot].used) by_time.push_back(slot);
  }
  std::sort(by_time.begin(), by_time.end(), [this](Slot a, Slot b) {
    return std::pair(slots_[a].time, slots_[a].seq) < std::pair(slots_[b].time, slots_[b].seq);
  });
  std::vector<bool> needed(slots_.size(), false);
  for (auto it = by_time.rbegin(); it != by_time.rend(); ++it) {
    const Noted& noted = slots_[*it];
    if (noted.ended_by == kRunning) needed[*it] = true;
    if (!needed[*it]) continue;
    // The start of its maker: the latest one of the maker's id not later than its own.
    auto makers = of_pid_.find(noted.parent);
    if (makers == of_pid_.end()) continue;
    for (auto maker = makers->second.rbegin(); maker != makers->second.rend(); ++maker) {
      if (slots_[*maker].time <= noted.time) {
        needed[*maker] = true;
        break;
      }
    }
  }
  // Oldest first: those nothing needs, then, only where too many still run, the others.
  std::vector<bool> victim(slots_.size(), false);
  std::size_t left = kept_;
  const std::size_t goal = kMaxStarts - kMaxStarts / 4;
  for (bool take_needed : {false, true}) {
    // Those that still run go a few at a time, so a machine running that many pays this rarely.
    const std::size_t until = take_needed ? kMaxStarts - kMaxStarts / 64 : goal;
    for (Slot slot : by_time) {
      if (left <= until) break;
      if (victim[slot] || needed[slot] != take_needed) continue;
      victim[slot] = true;
      --left;
    }
  }
  std::unordered_set<uint32_t> parents, pids;
  for (Slot slot = 0; slot < slots_.size(); ++slot) {
    if (!victim[slot]) continue;
    unjudged_.erase(slot);
    parents.insert(slots_[slot].parent);
    pids.insert(slots_[slot].pid);
    slots_[slot].used = false;
    free_.push_back(slot);
    --kept_;
  }
  auto drop = [&](std::unordered_map<uint32_t, std::vector<Slot>>& index,
                  const std::unordered_set<uint32_t>& keys) {
    for (uint32_t key : keys) {
      auto entry = index.find(key);
      if (entry == index.end()) continue;
      std::erase_if(entry->second, [&](Slot slot) { return victim[slot]; });
      if (entry->second.empty()) index.erase(entry);
    }
  };
  drop(by_parent_, parents);
  drop(of_pid_, pids);
}

}  // namespace brevant
