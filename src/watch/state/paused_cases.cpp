// Paused cases: adding suspended programs to a case, adopting the cases read back after a
// restart, finishing a case by stopping or releasing it, and keeping kestrane-paused.json in
// step with the list after every change.
#include <algorithm>
#include <cmath>

#include "base/state_files.h"
#include "watch/state/watch_state.h"

namespace brevant {
namespace {

constexpr std::string_view kPausedFile = "kestrane-paused.json";

bool same_process(const ProcessEntry& row, const ProcessPair& pair) {
  return row.pid == pair.first && row.start == pair.second;
}

bool runs(const std::vector<ProcessEntry>& rows, const ProcessPair& pair) {
  return std::ranges::any_of(rows,
                             [&](const ProcessEntry& row) { return same_process(row, pair); });
}

// A member is `[pid, start]`, or `[pid, start, "<group>"]` where it keeps the group it is to go
// back to once its freeze is let go (left out where the file would grow past its limit).
Json paused_entry_json(const PausedEntry& entry, bool with_origins) {
  Json members = Json::array();
  for (const ProcessPair& pair : entry.members) {
    Json member = Json::array({pair.first, pair.second});
    auto origin = entry.origins.find(pair);
    if (with_origins && origin != entry.origins.end()) member.push_back(origin->second);
    members.push_back(std::move(member));
  }
  return Json{{"at", std::isfinite(entry.at) ? Json(entry.at) : Json(nullptr)},
              {"held", entry.held},
              {"members", std::move(members)},
              {"name", entry.name}};
}

// Joins a case an earlier run paused into the run's own entry of the same key: its members come
// first (they were paused first), its time when it is earlier, and its hold.
void join_earlier(PausedEntry& entry, const PausedEntry& earlier) {
  std::vector<ProcessPair> members = earlier.members;
  for (const ProcessPair& pair : entry.members) {
    if (std::ranges::find(earlier.members, pair) == earlier.members.end()) members.push_back(pair);
  }
  entry.members = std::move(members);
  // The earlier run's record of where a member came from wins: this run found it frozen.
  for (const auto& [pair, origin] : earlier.origins) entry.origins[pair] = origin;
  if (earlier.at > 0 && earlier.at < entry.at) entry.at = earlier.at;
  entry.held = entry.held || earlier.held;
}

// What the file lists: the run's cases, and those read back at its start that are not adopted
// yet, so a program an earlier run paused stays listed while this run pauses others.
std::vector<PausedEntry> listed_cases(const WatchState& state) {
  std::vector<PausedEntry> listed = state.paused;
  for (const PausedEntry& loaded : state.paused_loaded) {
    auto same = std::ranges::find(listed, loaded.key, &PausedEntry::key);
    if (same == listed.end()) {
      listed.push_back(loaded);
    } else {
      join_earlier(*same, loaded);
    }
  }
  return listed;
}

// What acting on the live members did.
struct MembersActedOn {
  uint64_t done = 0;                 // actions carried out
  uint64_t left_in_agent_group = 0;  // let go, but thawed in the agent's own group
};

// Ends or resumes the live members; a resumed one goes back to the group it came from.
MembersActedOn act_on_members(const std::vector<ProcessEntry>& live, FinishHow how,
                              const std::map<ProcessPair, std::string>& origins) {
  MembersActedOn acted;
  for (const ProcessEntry& row : live) {
    if (row.pid < kFirstOrdinaryPid) continue;
    platform::ProcessActionResult result;
    if (how == FinishHow::stop) {
      result = platform::processes().terminate(row.pid, row.start, 1);
    } else {
      auto origin = origins.find({row.pid, row.start});
      platform::Resumed resumed = platform::processes().resume_to(
          row.pid, row.start, origin == origins.end() ? std::string() : origin->second);
      result = resumed.result;
      acted.left_in_agent_group += resumed.left_in_agent_group ? 1 : 0;
    }
    if (result == platform::ProcessActionResult::done) ++acted.done;
  }
  return acted;
}

}  // namespace

void add_paused_members(WatchState& state, const std::string& key,
                        const std::vector<ProcessPair>& pairs, const std::string& name,
                        double now) {
  // Read before the pause: the group a frozen member is to go back to is on record first.
  std::map<ProcessPair, std::string> origins;
  for (const ProcessPair& pair : pairs) {
    if (pair.first < kFirstOrdinaryPid) continue;
    std::string origin = platform::processes().pause_origin(pair.first);
    if (!origin.empty()) origins[pair] = std::move(origin);
  }
  auto entry = std::ranges::find(state.paused, key, &PausedEntry::key);
  if (entry != state.paused.end()) {
    entry->origins.merge(origins);
    // A pair the case lists already (a responder's pause it takes over) is not listed twice.
    for (const ProcessPair& pair : pairs) {
      if (std::ranges::find(entry->members, pair) == entry->members.end())
        entry->members.push_back(pair);
    }
  } else {
    state.paused.push_back(PausedEntry{key, pairs, name, now, false, std::move(origins)});
  }
  save_paused(state);
}

void remove_paused_members(WatchState& state, const std::vector<ProcessPair>& pairs) {
  bool changed = false;
  for (PausedEntry& entry : state.paused) {
    changed |= std::erase_if(entry.members, [&](const ProcessPair& member) {
                 return std::ranges::find(pairs, member) != pairs.end();
               }) > 0;
    for (const ProcessPair& pair : pairs) entry.origins.erase(pair);
  }
  if (!changed) return;
  std::erase_if(state.paused, [](const PausedEntry& entry) { return entry.members.empty(); });
  save_paused(state);
}

void refresh_paused(WatchState& state, const std::vector<ProcessEntry>& rows, double now) {
  // A process table that could not be read matches nothing: the loaded cases wait for the next
  // call rather than being dropped while their programs stay suspended.
  if (rows.empty()) return;
  std::vector<PausedEntry> loaded = std::exchange(state.paused_loaded, {});
  bool adopted = false;
  for (PausedEntry& entry : loaded) {
    std::vector<ProcessPair> live;
    for (const ProcessPair& pair : entry.members)
      if (runs(rows, pair)) live.push_back(pair);
    if (live.empty()) continue;
    // Adopted whatever the mode, so the case can still be finished and reported; only an
    // acting agent counts its processes as its own paused ones.
    if (state.act) {
      state.paused_pairs.insert(live.begin(), live.end());
      for (const ProcessEntry& row : rows) {
        ProcessPair pair{row.pid, row.start};
        if (std::ranges::find(live, pair) != live.end())
          note_handled_program(state, pair, row.exec_mark);
      }
    }
    entry.members = std::move(live);
    adopted = true;
    // The run may have paused another program of the case before its first cycle: the case
    // then holds both, or the earlier one would be listed nowhere while it stays paused.
    auto same = std::ranges::find(state.paused, entry.key, &PausedEntry::key);
    if (same != state.paused.end()) {
      join_earlier(*same, entry);
      continue;
    }
    if (!(entry.at > 0)) entry.at = now;
    state.paused.push_back(std::move(entry));
  }
  // When nothing was adopted the file is left as it was: `forget` must not remove the record
  // of programs it could not find, and the agent rewrites the file at its next change.
  if (adopted) save_paused(state);
}

void finish_paused(WatchState& state, std::string_view key, FinishHow how,
                   const std::vector<ProcessEntry>& rows, double now, bool fallback) {
  // Without a process table no member could be matched: the case waits for the next call.
  if (rows.empty()) return;
  auto found = std::ranges::find(state.paused, key, &PausedEntry::key);
  if (found == state.paused.end()) return;
  PausedEntry entry = std::move(*found);
  state.paused.erase(found);

  std::vector<ProcessEntry> live = live_members(entry.members, rows, state.own_ancestry);
  if (how == FinishHow::stop) std::ranges::reverse(live);
  const MembersActedOn acted =
      state.act ? act_on_members(live, how, entry.origins) : MembersActedOn{};

  for (const ProcessPair& pair : entry.members) {
    state.responder_pauses.erase(pair);
    // An ended process may still be listed for a while (a zombie): it stays among the pairs
    // acted on, so that no later cycle judges or pauses it again.
    if (how == FinishHow::release) {
      state.paused_pairs.erase(pair);
      state.released_pairs.insert(pair);
    }
  }
  save_paused(state);

  Json result{{"action", how == FinishHow::stop ? "stopped" : "released"},
              {"gone", static_cast<uint64_t>(entry.members.size() - live.size())},
              {"key", entry.key},
              {"programs", acted.done}};
  // Programs that could go back to no group of their own run in the agent's: the owner is told.
  if (acted.left_in_agent_group > 0) result["left_in_agent_group"] = acted.left_in_agent_group;
  if (how == FinishHow::stop) {
    std::vector<Json> outcomes = cleanup_after_stop(state, entry.key, live, rows, {}, now);
    if (!outcomes.empty()) result["cleanup"] = std::move(outcomes);
  }
  if (fallback) result["fallback"] = true;
  state.action_results.push_back(std::move(result));
}

std::vector<ProcessEntry> live_members(std::span<const ProcessPair> members,
                                       const std::vector<ProcessEntry>& rows,
                                       const std::set<uint32_t>& own_ancestry) {
  std::vector<ProcessEntry> live;
  for (const ProcessPair& pair : members) {
    auto row =
        std::ranges::find_if(rows, [&](const ProcessEntry& r) { return same_process(r, pair); });
    if (row == rows.end()) continue;
    if (is_protected_program(row->name, row->path, row->pid, own_ancestry)) continue;
    live.push_back(*row);
  }
  return live;
}

void save_paused(WatchState& state) {
  if (!state.state_folder) return;
  std::optional<std::string> text;
  std::vector<PausedEntry> listed = listed_cases(state);
  if (!listed.empty()) {
    for (bool with_origins : {true, false}) {
      Json file = Json::object();
      for (const PausedEntry& entry : listed)
        file[entry.key] = paused_entry_json(entry, with_origins);
      text = dump_json(file);
      // Past the limit a reader refuses the file: the groups of origin go first (a member then
      // goes back to the nearest group that takes it, the top one).
      if (text->size() <= kPausedFileMax) break;
    }
  }
  // Replaced at once: a program is on record before it is suspended, and a crash right after
  // cannot leave it frozen and unlisted. Only the flush to the disk waits for the lock to go.
  // One that cannot be written does not hold the pause back: the next cycle writes it again.
  state.paused_file_pending =
      !replace_state_file_now(state, join_path(*state.state_folder, kPausedFile), std::move(text));
}

bool paused_but_unlisted(const WatchState& state, const ProcessPair& pair) {
  if (!state.paused_file_pending) return false;
  return std::ranges::any_of(state.paused, [&](const PausedEntry& entry) {
    return std::ranges::find(entry.members, pair) != entry.members.end();
  });
}

void note_state_file(WatchState& state, const StateFileOutcome& outcome) {
  if (!state.state_folder || outcome.path != join_path(*state.state_folder, kPausedFile)) return;
  // Outcomes of two writers may come back in either order: the newer snapshot's counts.
  if (outcome.version < state.paused_file_version) return;
  state.paused_file_version = outcome.version;
  state.paused_file_written = outcome.present;
}

}  // namespace brevant
