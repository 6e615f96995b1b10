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
#include "base/random_hex.h"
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

// Takes decisions.json by moving it to a name of its own first, so a decision the owner writes
// meanwhile lands in a new file and is not deleted unread. Nothing when there is no file or its
// text is no JSON; such a file goes back where it was unless a new one has taken its place.
std::optional<Json> take_decisions(const std::string& state_folder) {
  platform::FileSystem& files = platform::files();
  std::string path = join_path(state_folder, kDecisionsFile);
  auto info = files.stat(path, false);
  if (!info || info->kind != platform::FileKind::file) return std::nullopt;
  std::string taken = path + ".taken-" + random_hex(8);
  if (!files.rename(path, taken)) return std::nullopt;
  auto text = files.read_file(taken);
  std::optional<Json> value = text ? parse_json(*text) : std::nullopt;
  if (value) {
    (void)files.remove_file(taken);
    return value;
  }
  auto now = files.stat(path, false);
  if (now && now->kind == platform::FileKind::missing) (void)files.rename(taken, path);
  return std::nullopt;
}

void print_welcome(StandaloneLoop& loop, const std::string& shown) {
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
    resume_responder_pauses(*state);
  }
  return true;
}

}  // namespace

void resume_responder_pauses(WatchState& state) {
  for (const auto& [pair, at] : state.responder_pauses) {
    if (pair.first >= kFirstOrdinaryPid)
      (void)platform::processes().resume(pair.first, pair.second);
  }
  state.responder_pauses.clear();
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
  // programs file they change is written after the lock is let go.
  hold_then_write_files(*loop.session.state, false, [&](WatchState& state) {
    set_trusted_cases(state, trusted);
    if (std::optional<Json> decisions = take_decisions(folder)) {
      run_commands(state, *decisions, unix_now());
    }
    return true;
  });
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
  while (!stop_turn(loop)) {
    standalone_turn(loop, watch_step);
    wait_for_next_step(loop.session);
  }
  return 0;
}

}  // namespace brevant
