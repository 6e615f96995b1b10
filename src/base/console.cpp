#include "base/console.h"

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>
#include <system_error>

namespace brevant {
namespace {

// The first failure to write standard output, as the system's error text.
struct OutputFailure {
  std::mutex mutex;
  std::optional<std::string> first;
};

OutputFailure& output_failure() {
  static OutputFailure* const failure = new OutputFailure;  // used until the process ends
  return *failure;
}

void note_output_error(int error) {
  note_standard_output_lost(
      std::error_code(error != 0 ? error : EIO, std::generic_category()).message());
}

void write_line(std::FILE* stream, std::string_view text) {
  // One write of the line with its break: the stream's own lock keeps a line printed by another
  // thread (the update thread's) from landing inside it.
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  errno = 0;
  std::fwrite(line.data(), 1, line.size(), stream);
  bool failed = std::fflush(stream) != 0 || std::ferror(stream) != 0;
  if (failed) {
    if (stream == stdout) note_output_error(errno);
    std::clearerr(stream);
  }
}

}  // namespace

void print_line(std::string_view text) {
  write_line(stdout, text);
}
void print_error_line(std::string_view text) {
  write_line(stderr, text);
}

void note_standard_output_lost(std::string error) {
  OutputFailure& failure = output_failure();
  std::lock_guard<std::mutex> hold(failure.mutex);
  if (!failure.first) failure.first = std::move(error);
}

std::optional<std::string> standard_output_error() {
  errno = 0;
  if (std::fflush(stdout) != 0) note_output_error(errno);
  OutputFailure& failure = output_failure();
  std::lock_guard<std::mutex> hold(failure.mutex);
  return failure.first;
}

}  // namespace brevant
