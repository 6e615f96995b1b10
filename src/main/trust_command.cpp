// The verdict commands trust, stop and release: hand the word to the running agent, then learn.
#include "base/clock.h"
#include "base/handover_files.h"
#include "clean_win/clean_win.h"
#include "main/main.h"

namespace brevant {
namespace {

Result<int> hand_over(const std::string& state, Args args, std::string_view word) {
  auto case_id = case_argument(args, word);
  if (!case_id) return fail(case_id.error());
  // The owner vouches for the case's programs: files the clean-up still waits for stay.
  if (word == "trust") {
    if (Status ended = end_held_file_waits(state, *case_id, unix_now()); !ended) {
      return fail("the clean-up of case " + *case_id +
                  " still waits for files, and the wait could not be ended: " + ended.error());
    }
  }
  if (auto handed = trust_case(state, *case_id, word); !handed) return fail(handed.error());
  print_line("Noted. The agent applies it within a few seconds.");
  record_verdict(state, *case_id, word != "stop", word);
  return 0;
}

}  // namespace

Result<int> command_trust(const std::string& state, Args args) {
  return hand_over(state, args, "trust");
}

Result<int> command_stop(const std::string& state, Args args) {
  return hand_over(state, args, "stop");
}

Result<int> command_release(const std::string& state, Args args) {
  return hand_over(state, args, "release");
}

}  // namespace brevant
