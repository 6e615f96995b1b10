#include <algorithm>

#include "base/unicode.h"
#include "platform/image_name.h"
#include "win/win.h"

namespace brevant {
namespace {

constexpr std::size_t kCommandLineChars = 4096;
// How long a lookup waits for the command line of a process its parent is still setting up.
constexpr std::chrono::milliseconds kCommandLineWait{2};

// The first `count` characters of valid UTF-8 text.
std::string first_chars(std::string text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < text.size(); ++n) next_char(text, pos);
  text.resize(pos);
  return text;
}

}  // namespace

std::optional<std::string> process_command_line(uint32_t pid) {
  std::optional<std::string> raw = platform::processes().command_line(pid);
  if (!raw) return std::nullopt;
  return first_chars(decode_lossy(*raw), kCommandLineChars);
}

std::optional<ProcessStart> lookup_new_process(uint32_t pid,
                                               std::chrono::steady_clock::time_point wait_until,
                                               bool as_fork) {
  platform::Processes& processes = platform::processes();
  platform::ImageAndStart image = processes.image_and_start(pid);
  if (image.path.empty()) return std::nullopt;

  ProcessStart start;
  start.pid = pid;
  start.parent = processes.parent_pid(pid).value_or(0);
  if (start.parent >= kFirstOrdinaryPid) {
    start.parent_name = platform::image_name(process_image_and_start(start.parent).path);
  }

  // A process that still runs its parent's program shows the parent's image and command line:
  // it counts as having no command line until its own program runs, and its image is read
  // again then (taken as a fork, that line is the program's).
  // A process may also switch programs while it is read: the image is read again after the
  // command line, and a change means it is not set up yet.
  auto ask_command_line = [&]() -> std::string {
    if (image.exec_pending && !as_fork) {
      platform::ImageAndStart again = processes.image_and_start(pid);
      if (again.path.empty() || again.exec_pending) return {};
      image = std::move(again);
    }
    std::string line = process_command_line(pid).value_or("");
    platform::ImageAndStart after = processes.image_and_start(pid);
    if (after.exec_pending != image.exec_pending || after.path != image.path ||
        after.start != image.start ||
        platform::is_other_program(image.exec_mark, after.exec_mark)) {
      image = std::move(after);
      return {};
    }
    return line;
  };
  // A parent often sets up its new process for a moment before the command line is there.
  platform::Clock& clock = platform::clock();
  start.command_line = ask_command_line();
  const auto deadline = std::min(clock.monotonic_now() + kCommandLineWait, wait_until);
  while (start.command_line.empty() && clock.monotonic_now() <= deadline) {
    clock.yield();
    start.command_line = ask_command_line();
  }

  if (image.path.empty()) return std::nullopt;  // ended while it was read
  start.path = decode_lossy(image.path);
  start.start = image.start;
  start.exec_mark = image.exec_mark;
  start.name = platform::image_name(start.path);
  start.forked = image.exec_pending;
  return start;
}

}  // namespace brevant
