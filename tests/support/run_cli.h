// Runs the built brevant program as a user would: arguments, environment, standard input.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brevant::testing {

struct CliRun {
  int status = -1;
  std::string out;
  std::string err;
};

struct CliOptions {
  // Variables set for the run; a variable mapped to nothing is removed.
  std::map<std::string, std::optional<std::string>> env{};
  std::string input{};           // standard input
  std::string working_folder{};  // empty: the test's own
};

// Runs the program with the arguments. The brevant variables of the test's own environment are
// removed first, so only what `options.env` sets is seen.
CliRun run_cli(const std::vector<std::string>& args, const CliOptions& options = {});

// The environment a child gets: the test's own without its brevant variables, plus `options.env`.
std::vector<std::string> child_environment(const CliOptions& options);

// Runs any program (tests of the runner and stand-ins).
CliRun run_program(const std::string& program, const std::vector<std::string>& args,
                   const CliOptions& options = {});

// A program started in the background: its pid and this process's ends of the pipes on its
// standard input (-1 when its input is /dev/null), output and error. The ends are the caller's
// to close, the program the caller's to reap.
struct SpawnedProgram {
  pid_t pid = -1;
  int input = -1;
  int output = -1;
  int error = -1;
};

// Starts the program (looked up on PATH when the name has no '/') with the arguments, in the
// environment and working folder of `options`; its standard input is a pipe when `input_pipe`,
// /dev/null otherwise; it gets no other descriptor of the test's. Throws when the program cannot
// be started.
SpawnedProgram spawn_program(const std::string& program, const std::vector<std::string>& args,
                             const CliOptions& options, bool input_pipe);

}  // namespace brevant::testing
