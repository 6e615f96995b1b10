/*
 * Pins down the starting values of a freshly built watch state, then the check that calls a
 * command unusual after its parent was marked as attacked. The second part works on one state and
 * changes a little between checks: the habits stored under the parent's name, the time in
 * `attacking`, or `siege_check`. Later checks depend on what earlier ones left behind, so their
 * order matters.
 */
#include "watch/state/watch_state.h"

#include <gtest/gtest.h>

namespace brevant {
namespace {

TEST(WatchState, ANewRecordHoldsOnlyWhatItWasGiven) {
  auto snapshot = std::make_shared<PoisonLock<MachineSnapshot>>();
  WatchState state = new_watch_context(snapshot, true, std::string(64, '0'), 2, "c:\\windows\\");
  EXPECT_EQ(state.snapshot, snapshot);
  EXPECT_TRUE(state.act);
  EXPECT_EQ(state.salt, std::string(64, '0'));
  EXPECT_EQ(state.strength, 2);
  EXPECT_EQ(state.windows_folder, "c:\\windows\\");
  EXPECT_EQ(state.decide_after, 20.0);
  EXPECT_TRUE(state.clean);

  EXPECT_FALSE(state.state_folder || state.web || state.applied_block || state.startup_baseline);
  EXPECT_TRUE(
      state.policy.empty() && state.shapes.empty() && state.trusted_cases.empty() &&
      state.confirmed_cases.empty() && state.tor_exits.empty() && state.fleet_indicators.empty() &&
      state.fleet_suspects.empty() && state.own_ancestry.empty() && state.tracked.empty() &&
      state.paused_pairs.empty() && state.released_pairs.empty() && state.reported.empty() &&
      state.repeat_counts.empty() && state.baseline.empty() && state.signatures.empty() &&
      state.dns_names.empty() && state.command_streams.empty() && state.attacking.empty() &&
      state.seen_detections.empty() && state.habits.empty() && state.responder_actions.empty() &&
      state.paused.empty() && state.paused_loaded.empty() && state.action_results.empty() &&
      state.watched_hosts.empty() && state.tor_exit_revision.empty() &&
      state.local_addresses.empty() && state.peer_endpoints.empty() &&
      state.cleanup_steps.empty() && state.pending_cleanups.empty() &&
      state.queued_findings.empty() && state.fleet_block.empty() && state.cycle_notes.empty() &&
      state.cycle_marks.empty() && state.inbound_blocks.empty() && state.settled_held.empty() &&
      state.hold_reasons.empty() && state.service_addresses.empty());
  // Adding the counters up lets one check cover them: a single field that starts at something
  // other than 0 makes the sum differ from 0.
  EXPECT_EQ(state.process_count + state.connection_count + state.cycle_count + state.own_pid, 0u);
  EXPECT_EQ(state.web_judged_at + state.memory_saved_at + state.startup_passed_at +
                state.learning_until + state.dns_copied_at + state.defender_read_at +
                state.directory_read_at,
            0.0);
  EXPECT_FALSE(state.paused_file_written || state.fallback_kill || state.block_failed ||
               state.process_feed || state.siege_check || state.responder_acted);

  WatchState report = new_watch_context(nullptr, false, "", 0, "");
  EXPECT_FALSE(report.act);
  EXPECT_EQ(report.strength, 0);
  EXPECT_EQ(report.snapshot, nullptr);
}

TEST(WatchState, ACommandIsUnusualRightAfterAnAttackUnlessItIsAHabit) {
  const double now = 1700000000;
  const std::string command = "/bin/sh -c id";
  WatchState state = new_watch_context(nullptr, true, "salt", 0, "");
  state.siege_check = true;
  // The key is the parent's pid and the value is the time at which the mark runs out, here 10
  // seconds after `now`.
  state.attacking[77] = now + 10;

  EXPECT_TRUE(is_unusual_after_attack(state, 77, "nginx", command, now));
  state.habits["nginx"] = {};  // an entry without shapes knows nothing
  EXPECT_TRUE(is_unusual_after_attack(state, 77, "nginx", command, now));
  state.habits["nginx"] = {command_shape("/bin/sh -c ls")};
  // A habit covers a command by its shape. The stored shape of `ls` does not cover `id`, so the
  // two must differ in shape although they share `/bin/sh -c`.
  EXPECT_TRUE(is_unusual_after_attack(state, 77, "nginx", command, now));
  state.habits["nginx"].insert(command_shape(command));
  EXPECT_FALSE(is_unusual_after_attack(state, 77, "NGINX", command, now));  // looked up lower-cased
  EXPECT_TRUE(is_unusual_after_attack(state, 77, "nginx", "/bin/sh -c whoami", now));

  // Another parent, a mark in the past or at this very moment, or the test off: false.
  EXPECT_FALSE(is_unusual_after_attack(state, 78, "nginx", "/bin/sh -c whoami", now));
  // The mark must lie strictly after `now`: with both at 1700000000 it has already run out.
  state.attacking[77] = now;
  EXPECT_FALSE(is_unusual_after_attack(state, 77, "nginx", "/bin/sh -c whoami", now));
  state.attacking[77] = now - 5;
  // `other` has no habits, so the false result comes from the expired mark; under `nginx` the
  // learned shape of this command would give false anyway.
  EXPECT_FALSE(is_unusual_after_attack(state, 77, "other", command, now));
  state.attacking[77] = now + 10;
  // The mark is valid again at `now + 10`, which leaves the switched-off `siege_check` as the
  // reason for false.
  state.siege_check = false;
  EXPECT_FALSE(is_unusual_after_attack(state, 77, "other", command, now));
}

}  // namespace
}  // namespace brevant
