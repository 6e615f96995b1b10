/*
 * Gives tests a clock, a byte source and an environment that change only when called. Atomics and
 * a mutex let several threads share them.
 */
#include "fakes/fake_basics.h"

#include <cmath>

namespace brevant::fakes {

std::chrono::steady_clock::time_point FakeClock::monotonic_now() {
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(monotonic_ns_.load()));
}

void FakeClock::set_unix(double seconds) {
  // The constant is 1970 in 100-nanosecond units since 1601. set_unix(1.5) adds 15000000 to it.
  filetime_ = 116444736000000000 + static_cast<int64_t>(std::llround(seconds * 1e7));
}

void FakeClock::advance(std::chrono::nanoseconds duration) {
  // The division drops the rest: 250 ns moves the wall time by 2 units but the monotonic time by
  // 250.
  filetime_ += duration.count() / 100;
  monotonic_ns_ += duration.count();
}

Status FakeRandom::fill(unsigned char* buffer, std::size_t size) {
  if (failing) return brevant::fail("the random source is switched off (os error 5)");
  // The counter runs on between calls: two fills of 4 bytes give 0 to 3, then 4 to 7. After 255
  // the bytes start at 0 again.
  for (std::size_t i = 0; i < size; ++i) buffer[i] = static_cast<unsigned char>(next_++);
  return {};
}

std::optional<std::string> FakeEnvironment::get(std::string_view name) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

void FakeEnvironment::set(std::string name, std::string value) {
  std::lock_guard<std::mutex> hold(mutex_);
  values_[std::move(name)] = std::move(value);
}

void FakeEnvironment::unset(const std::string& name) {
  std::lock_guard<std::mutex> hold(mutex_);
  values_.erase(name);
}

}  // namespace brevant::fakes
