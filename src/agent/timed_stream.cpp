/*
 * Holds the reads and writes of an exchange to a time-out per operation and an optional deadline
 * for the whole. ExchangeTime works out how long the next operation may wait, and TimedStream sets
 * that on the stream before it reads or writes. TLS traffic passes through the same TimedStream,
 * so the handshake uses up the same deadline.
 */
#include "agent/http_parts.h"

namespace brevant::http {

std::string deadline_text(std::chrono::seconds deadline) {
  return std::string(kUnreachable) + "the answer took more than " +
         std::to_string(deadline.count()) + " seconds.";
}

ExchangeTime::ExchangeTime(const HttpLimits& limits, std::chrono::steady_clock::time_point start)
    : operation_(limits.operation_timeout), deadline_(limits.deadline), start_(start) {}

Result<std::chrono::milliseconds> ExchangeTime::next_timeout() const {
  if (!deadline_) return operation_;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      start_ + *deadline_ - platform::clock().monotonic_now());
  // The cast drops fractions, so less than a millisecond left counts as expired. With 120 seconds
  // allowed and 100 gone, a 30-second operation gets 20.
  if (left.count() <= 0) return fail(deadline_text(*deadline_));
  return std::min(left, operation_);
}

bool ExchangeTime::deadline_passed() const {
  return deadline_ && platform::clock().monotonic_now() - start_ >= *deadline_;
}

// A wait cut short by the deadline fails with the system's own text; this reports the deadline
// instead.
std::string ExchangeTime::failure(std::string system_text) const {
  if (deadline_passed()) return deadline_text(*deadline_);
  return std::string(kUnreachable) + system_text;
}

TimedStream::TimedStream(platform::Stream& stream, const ExchangeTime& time)
    : stream_(stream), time_(time) {}

Status TimedStream::prepare() {
  auto wanted = time_.next_timeout();
  if (!wanted) return fail(wanted.error());
  // Skips the call while the time-out is unchanged. current_ is updated only after success, so a
  // failed setting is tried again.
  if (*wanted != current_) {
    if (auto set = stream_.set_timeout(*wanted); !set)
      return fail(std::string(kUnreachable) + set.error());
    current_ = *wanted;
  }
  return {};
}

Result<std::size_t> TimedStream::read(char* buffer, std::size_t size) {
  if (auto ready = prepare(); !ready) return fail(ready.error());
  Result<std::size_t> got = stream_.read(buffer, size);
  if (!got) return fail(time_.failure(got.error()));
  return got;
}

Status TimedStream::write_all(std::string_view bytes) {
  if (auto ready = prepare(); !ready) return ready;
  Status written = stream_.write_all(bytes);
  if (!written) return fail(time_.failure(written.error()));
  return {};
}

}  // namespace brevant::http
