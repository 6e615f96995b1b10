#include <algorithm>
#include <set>

#include "base/clock.h"
#include "base/unicode.h"
#include "clean_win/clean_win.h"
#include "startup_win/baseline_file.h"
#include "startup_win/held_reads.h"
#include "startup_win/startup_win.h"

namespace brevant {
namespace {

constexpr double kPassInterval = 5.0;
constexpr std::size_t kCandidatesPerPass = 20;

struct Candidate {
  std::size_t entry;
  std::string command;
};

// Takes the first element equal to `key` out of the allowed list.
bool use_allowed(std::vector<std::string>& allowed, const std::string& key) {
  auto found = std::find(allowed.begin(), allowed.end(), key);
  if (found == allowed.end()) return false;
  allowed.erase(found);
  return true;
}

}  // namespace

std::vector<Json> startup_pass(WatchState& state, double now) {
  // A held file that its wait has opened is read and judged at once, not a few seconds on.
  if (!interval_due(state.startup_passed_at, now, kPassInterval) && !held_startup_reads_ready()) {
    return {};
  }
  state.startup_passed_at = now;
  if (!state.startup_baseline || state.startup_baseline->path.empty()) return {};
  StartupBaseline& baseline = *state.startup_baseline;

  std::vector<StartupEntry> entries = list_startup_entries();
  const std::string folder = startup::baseline_folder(baseline.path);
  // An allowed list that cannot be read lets nothing pass.
  std::vector<std::string> allowed =
      read_startup_allowed(folder).value_or(std::vector<std::string>{});
  std::vector<std::string> used;

  std::vector<std::string> keys;
  keys.reserve(entries.size());
  for (const StartupEntry& entry : entries) keys.push_back(to_lower(entry.key));
  const std::set<std::string> current(keys.begin(), keys.end());
  bool changed = std::erase_if(baseline.fingerprints, [&](const auto& known) {
                   return !current.contains(known.first);
                 }) > 0;

  std::vector<Candidate> candidates;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto known = baseline.fingerprints.find(keys[i]);
    if (known != baseline.fingerprints.end() && known->second == entries[i].fingerprint) continue;
    // Recorded only, without being read: the first pass, an entry the owner put back, and past
    // the first 20 (a burst of new entries is not judged).
    bool judged = false;
    if (!baseline.baseline_new) {
      if (use_allowed(allowed, keys[i])) {
        used.push_back(keys[i]);
      } else {
        judged = candidates.size() < kCandidatesPerPass;
      }
    }
    if (judged) {
      // An entry whose file cannot be read now (another program holds it) is not
      // judged as empty: it stays out of the baseline and is read again at the next pass. The
      // failed read of a held file is what asks its holder to let go, and an open that waits for
      // the system to take it from him has it ready for a later pass.
      auto command = read_startup_command(entries[i]);
      if (!command) continue;
      candidates.push_back(Candidate{i, std::move(*command)});
    }
    baseline.fingerprints.insert_or_assign(keys[i], entries[i].fingerprint);
    changed = true;
  }

  drop_read_held_startup_waits();
  if (!used.empty()) remove_startup_allowed(folder, used);
  if (changed || baseline.baseline_new) startup::write_startup_baseline(baseline);
  baseline.baseline_new = false;

  std::vector<Json> cases;
  for (const Candidate& candidate : candidates) {
    auto found = judge_startup_entry(state, entries[candidate.entry], candidate.command, now);
    if (found) cases.push_back(std::move(*found));
  }
  return cases;
}

}  // namespace brevant
