// The run loop of a machine that is not enrolled: the machine's salt, the watch session, and one
// turn after another until a stop is requested: the owner's hand-over files, one watch step, the
// action results and new cases printed and stored, the wait.
#include <cmath>
#include <cstdio>
#include <utility>

#include "base/case_id.h"
#include "base/clock.h"
#include "base/console.h"
#include "base/handover_files.h"
#include "base/process_flags.h"
#include "base/state_files.h"
#include "platform/platform.h"
#include "score/score.h"
#include "watch/watch.h"

namespace brevant {
namespace {

Json array_file(const std::string& path) {
  Json array = Json::array();
  for (Json& element : read_json_array(path)) array.push_back(std::move(element));
  return array;
}

void print_welcome(StandaloneLoop& loop, const std::string& shown) {
  // Asked first, so the records are open by the time the welcome says the machine is watched.
  std::string source = platform::processes().starts_read_from();
  if (!source.empty()) print_line("brevant: " + source);
  print_line("brevant: watching this machine by itself (mode: " + shown +
             "). Join a fleet any time: brevant enroll --server <address> --key <key>");
  double until = 0;
  {
    auto state = loop.session.state->lock();
    if (state.poisoned()) return;
    until = state->learning_until;
  }
  double remaining = std::max(until - unix_now(), 0.0);
  if (!(remaining > 0)) return;
  char hours[400];
  std::snprintf(hours, sizeof hours, "%.0f", std::ceil(remaining / 3600.0));
  print_line(std::string("brevant: learning this machine for the next ") + hours +
             " hour(s): attacks are stopped as always; a program that only looks suspicious is "
             "reported and left for you to judge (brevant trust|confirm <case>)");
}

bool stop_turn(StandaloneLoop& loop) {
  if (!stop_requested.load()) return false;
  auto state = loop.session.state->lock();
  if (!state.poisoned()) {
    remove_block_rule(*state);
    stop_responders(*state);
  }
  return true;
}

}  // namespace

void stop_responders(WatchState& state) {
  state.stopping = true;
  std::vector<ProcessPair> pairs;
  for (const auto& [pair, at] : state.responder_pauses) pairs.push_back(pair);
  let_go_responder_pauses(state, pairs, true);
}

void apply_owner_files(StandaloneLoop& loop) {
  const std::string& folder = loop.state_folder;
  Json confirmed = array_file(join_path(folder, kConfirmedFile));
  Json learned = read_learned(folder);
  {
    auto state = loop.session.state->lock();
    if (!state.poisoned()) {
      state->confirmed_cases.clear();
      for (const Json& element : confirmed) {
        if (element.is_string() && is_case_id(element.get<std::string>())) {
          state->confirmed_cases.insert(element.get<std::string>());
        }
      }
      const Json* policy = json_member(learned, "policy");
      const Json* shapes = json_member(learned, "shapes");
      policy_table(state->policy, policy != nullptr ? *policy : Json());
      shape_pairs(state->shapes, shapes != nullptr ? *shapes : Json());
    }
  }
  Json trusted = array_file(join_path(folder, kTrustedFile));
  // The decisions are taken only with the lock held and sound, so none is lost; the paused-
  // programs file they change is written after the lock is let go, and the taken file deleted
  // only then, so a crash before leaves it to be applied at the next start.
  std::optional<TakenDecisions> taken;
  hold_then_write_files(*loop.session.state, false, [&](WatchState& state) {
    set_trusted_cases(state, trusted);
    taken = take_decisions(folder);
    if (taken) run_commands(state, taken->decisions, unix_now());
    return true;
  });
  if (taken) finish_decisions(*taken);
}

void apply_left_decisions(StandaloneLoop& loop) {
  for (const TakenDecisions& taken : left_decisions(loop.state_folder)) {
    bool applied = hold_then_write_files(*loop.session.state, false, [&](WatchState& state) {
      run_commands(state, taken.decisions, unix_now());
      return true;
    });
    if (applied) finish_decisions(taken);
  }
}

void standalone_turn(StandaloneLoop& loop, const StepFunction& step) {
  apply_owner_files(loop);
  std::vector<Json> cases = step(loop.session);
  hand_on_results(loop);
  hand_on_cases(loop, cases);
}

int run_standalone(const std::string& state_folder, const std::string& mode, bool clean) {
  std::string shown = shown_mode(mode);
  auto folder = platform::files().stat(state_folder, true);
  if (!folder || folder->kind == platform::FileKind::missing) {
    if (!ensure_state_folder(state_folder)) {
      print_error_line("brevant: the state folder " + state_folder + " cannot be written.");
      return 1;
    }
  }
  Result<std::string> salt = settle_salt(state_folder);
  if (!salt) {
    print_error_line("brevant: " + salt.error());
    return 1;
  }
  platform::system().install_stop_handler(console_stop_handler);
  StandaloneLoop loop{
      state_folder,
      start_watch_session(state_folder, *salt, session_mode(shown), clean, false, 20.0, {}),
      {}};
  print_welcome(loop, shown);
  apply_left_decisions(loop);
  while (!stop_turn(loop)) {
    standalone_turn(loop, watch_step);
    wait_for_next_step(loop.session);
  }
  return 0;
}

}  // namespace brevant
