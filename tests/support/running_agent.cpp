/*
 * Keeps a program running in the background while a reader thread collects its two outputs. The
 * reader appends to the buffers under mutex_ and signals changed_, on which wait_for_line sleeps.
 * stop and the destructor reap the program and set reaped_, which also tells the reader to leave,
 * so the destructor can join it.
 */
#include "support/running_agent.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/frozen_groups.h"

namespace brevant::testing {

RunningAgent::RunningAgent(const std::vector<std::string>& args, const CliOptions& options,
                           const std::string& program) {
  SpawnedProgram child = spawn_program(program, args, options, false);
  pid_ = child.pid;
  // Stops one short of the end, so a last word "--state-dir" without a value is passed over; of
  // several, the last counts.
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--state-dir") state_folder_ = args[i + 1];
  // The reader takes over both descriptors and closes them when it is done.
  reader_ = std::thread([this, o = child.output, e = child.error] { read_outputs(o, e); });
}

// The reaping comes before the join, because the reader may leave its loop only on seeing reaped_.
RunningAgent::~RunningAgent() {
  if (!reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    std::lock_guard<std::mutex> hold(mutex_);
    reaped_ = true;
  }
  // What it left frozen is let go, so that the test's processes can end.
  if (!state_folder_.empty()) remove_pause_groups(state_folder_);
  // The program is gone; its pipes close unless a child of its own still holds them.
  if (reader_.joinable()) reader_.join();
}

void RunningAgent::read_outputs(int out_fd, int err_fd) {
  bool out_open = true, err_open = true;
  char buffer[65536];
  while (out_open || err_open) {
    pollfd fds[2] = {{out_open ? out_fd : -1, POLLIN, 0}, {err_open ? err_fd : -1, POLLIN, 0}};
    // The 200 ms limit brings the loop round to the look at reaped_ even when nothing is printed.
    if (poll(fds, 2, 200) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      bool& open = i == 0 ? out_open : err_open;
      if (!open || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(i == 0 ? out_fd : err_fd, buffer, sizeof buffer);
      std::lock_guard<std::mutex> hold(mutex_);
      if (n <= 0) {
        open = false;
        if (i == 0) out_closed_ = true;
      } else {
        (i == 0 ? out_ : err_).append(buffer, static_cast<std::size_t>(n));
      }
      changed_.notify_all();
    }
    // A grandchild that inherited the pipes must not keep the reader (and the test) waiting
    // once the program is gone.
    std::lock_guard<std::mutex> hold(mutex_);
    if (reaped_) break;
  }
  close(out_fd);
  close(err_fd);
  // Set here too, for the way out through reaped_ with the output still open: a waiter would
  // otherwise sleep on to its deadline.
  std::lock_guard<std::mutex> hold(mutex_);
  out_closed_ = true;
  changed_.notify_all();
}

// Looks through all of out_ again after each wake, at whole lines only: with "ready\nlis" printed
// so far, "lis" is not found until its newline comes. The deadline is fixed once, so wakes do not
// lengthen the wait.
std::optional<std::string> RunningAgent::wait_for_line(std::string_view text,
                                                       std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> hold(mutex_);
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::size_t begin = 0;
    while (true) {
      std::size_t end = out_.find('\n', begin);
      if (end == std::string::npos) break;
      std::string_view line(out_.data() + begin, end - begin);
      // Copied while the lock is held, as the view points into out_, which the reader may move by
      // appending.
      if (line.find(text) != std::string_view::npos) return std::string(line);
      begin = end + 1;
    }
    // Looked at only after the scan, so a line that came just before the close is still found.
    if (out_closed_) return std::nullopt;
    if (changed_.wait_until(hold, deadline) == std::cv_status::timeout) return std::nullopt;
  }
}

int RunningAgent::stop(int sig, std::chrono::milliseconds limit) {
  // A reaped pid may already belong to another process, so it is not signalled again; the stored
  // status answers.
  if (reaped_) return status_;
  kill(pid_, sig);
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      std::lock_guard<std::mutex> hold(mutex_);
      reaped_ = true;
      // An end by a signal gives -1 here, not 128 plus the signal as in run_program.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return status_;
    }
    usleep(5000);
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  std::lock_guard<std::mutex> hold(mutex_);
  reaped_ = true;
  return -1;
}

std::string RunningAgent::out() {
  std::lock_guard<std::mutex> hold(mutex_);
  return out_;
}

std::string RunningAgent::err() {
  std::lock_guard<std::mutex> hold(mutex_);
  return err_;
}

}  // namespace brevant::testing
