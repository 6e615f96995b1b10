#include "agent/http_parts.h"

namespace brevant::http {

std::string deadline_text(std::chrono::seconds deadline) {
  return std::string(kUnreachable) + "the answer took more than " +
         std::to_string(deadline.count()) + " seconds.";
}

TimedStream::TimedStream(platform::Stream& stream, const HttpLimits& limits,
                         std::chrono::steady_clock::time_point start)
    : stream_(stream),
      operation_(limits.operation_timeout),
      deadline_(limits.deadline),
      start_(start),
      current_(0) {}  // the first operation sets the time-out it needs

// Each operation may take the operation time-out, but no longer than the deadline leaves.
Status TimedStream::prepare() {
  std::chrono::milliseconds wanted = operation_;
  if (deadline_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        start_ + *deadline_ - platform::clock().monotonic_now());
    if (left.count() <= 0) return fail(deadline_text(*deadline_));
    if (left < wanted) wanted = left;
  }
  if (wanted != current_) {
    if (auto set = stream_.set_timeout(wanted); !set)
      return fail(std::string(kUnreachable) + set.error());
    current_ = wanted;
  }
  return {};
}

std::string TimedStream::failure(std::string system_text) const {
  if (deadline_ && platform::clock().monotonic_now() - start_ >= *deadline_) {
    return deadline_text(*deadline_);
  }
  return std::string(kUnreachable) + system_text;
}

Result<std::size_t> TimedStream::read(char* buffer, std::size_t size) {
  if (auto ready = prepare(); !ready) return fail(ready.error());
  Result<std::size_t> got = stream_.read(buffer, size);
  if (!got) return fail(failure(got.error()));
  return got;
}

Status TimedStream::write_all(std::string_view bytes) {
  if (auto ready = prepare(); !ready) return ready;
  Status written = stream_.write_all(bytes);
  if (!written) return fail(failure(written.error()));
  return {};
}

}  // namespace brevant::http
