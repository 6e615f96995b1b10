/*
 * Starts child programs with pipes on their standard streams and an environment built from the
 * test's own. Both ways of running a program to its end go through spawn_program, which takes its
 * variables from child_environment; run_program then feeds and drains the pipes in one poll loop
 * and reaps the child once both outputs have ended.
 */
#include "support/run_cli.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace brevant::testing {
namespace {

const char* const kCleared[] = {
    "KESTRANE_STATE_DIR",   "KESTRANE_MODE",       "KESTRANE_CLEAN",
    "KESTRANE_ENROLL_KEY",  "BREVANT_UPDATE",      "BREVANT_LEARN_HOURS",
    "BREVANT_UPDATE_AFTER", "BREVANT_UPDATE_BASE", "ProgramData"};

}  // namespace

// The order decides who wins: the test's own variables first, then the names in kCleared taken
// out, then `options.env`. So a cleared name can still be set for one run.
std::vector<std::string> child_environment(const CliOptions& options) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    // Split at the first '=', since a value may hold more of them: "A=b=c" gives the name A and
    // the value "b=c".
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const char* name : kCleared) vars.erase(name);
  for (const auto& [name, value] : options.env) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

SpawnedProgram spawn_program(const std::string& program, const std::vector<std::string>& args,
                             const CliOptions& options, bool input_pipe) {
  signal(SIGPIPE, SIG_IGN);  // a child that exits early must not end the test with it
  // in stays at -1 without an input pipe, which the closing loops below skip and the caller gets
  // back as `input`. O_CLOEXEC keeps these descriptors out of other programs started meanwhile;
  // the copies dup2 makes on 0, 1 and 2 stay open in the child.
  int in[2] = {-1, -1}, out[2], err[2];
  if ((input_pipe && pipe2(in, O_CLOEXEC) != 0) || pipe2(out, O_CLOEXEC) != 0 ||
      pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input_pipe) {
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // The program gets its standard streams and nothing else of whatever started the tests.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!options.working_folder.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.working_folder.c_str());
  }
  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  // argv and envp only point into words and env, so both vectors must stay unchanged until the
  // spawn call has returned.
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = child_environment(options);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The child's ends must be closed here: while this process held a write end of its own, reading
  // the outputs would never reach their end.
  for (int fd : {in[0], out[1], err[1]}) {
    if (fd >= 0) close(fd);
  }
  // posix_spawnp returns the error number itself. On failure there is no child and no caller to
  // own the remaining ends, so they are closed before the throw.
  if (rc != 0) {
    for (int fd : {in[1], out[0], err[0]}) {
      if (fd >= 0) close(fd);
    }
    throw std::runtime_error("spawn failed: " + program);
  }
  return SpawnedProgram{pid, in[1], out[0], err[0]};
}

CliRun run_program(const std::string& program, const std::vector<std::string>& args,
                   const CliOptions& options) {
  SpawnedProgram child = spawn_program(program, args, options, true);
  // Feed standard input and drain both outputs without blocking on any of them.
  CliRun run;
  std::size_t fed = 0;
  int in_fd = child.input;
  if (options.input.empty()) {
    close(in_fd);
    in_fd = -1;
  } else {
    // A blocking write of a large input could wait for a child that is itself waiting for its
    // output to be read, and neither would go on.
    fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  bool out_open = true, err_open = true;
  // Ends when both outputs are closed and the input is written or refused. poll passes over a
  // negative descriptor, so a finished stream keeps its place in fds.
  while (out_open || err_open || in_fd >= 0) {
    pollfd fds[3] = {{out_open ? child.output : -1, POLLIN, 0},
                     {err_open ? child.error : -1, POLLIN, 0},
                     {in_fd, POLLOUT, 0}};
    if (poll(fds, 3, -1) < 0) continue;
    char buffer[65536];
    auto drain = [&](int index, int fd, bool& open, std::string& sink) {
      if (!open || !(fds[index].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) {
        open = false;
      } else {
        sink.append(buffer, static_cast<std::size_t>(n));
      }
    };
    drain(0, child.output, out_open, run.out);
    drain(1, child.error, err_open, run.err);
    // A child that closed its input shows as POLLERR; the write then fails, as SIGPIPE is ignored,
    // and the input is given up. A partial write only moves `fed` on.
    if (in_fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = write(in_fd, options.input.data() + fed, options.input.size() - fed);
      if (n > 0) fed += static_cast<std::size_t>(n);
      if (n < 0 || fed == options.input.size()) {
        close(in_fd);
        in_fd = -1;
      }
    }
  }
  close(child.output);
  close(child.error);
  int status = 0;
  waitpid(child.pid, &status, 0);
  // As a shell reports it: exit 3 gives 3, an end by SIGKILL (9) gives 137.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

CliRun run_cli(const std::vector<std::string>& args, const CliOptions& options) {
  return run_program(BREVANT_BINARY, args, options);
}

}  // namespace brevant::testing
