// The HTTP client's own pieces, shared by its files and nobody else.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/agent.h"
#include "base/sha256.h"
#include "platform/platform.h"

namespace brevant::http {

// The parts of a client address.
struct Target {
  bool tls = false;
  std::string host;  // without brackets
  uint16_t port = 0;
};

// The scheme and authority of `url` by the client's own rules, or the address error.
Result<Target> parse_target(std::string_view url);

// A host that is an IPv4 or IPv6 address literal.
bool is_ip_literal(std::string_view host);

// The request head and body in one buffer.
std::string request_bytes(const Target& target, std::string_view path,
                          const std::optional<std::string>& body,
                          const std::optional<std::string>& bearer);

// The time of one exchange: every operation (each connect, read and write) may take the
// operation time-out, but no more than is left of the whole exchange's deadline, counted from
// the start (before the name is resolved).
class ExchangeTime {
 public:
  ExchangeTime(const HttpLimits& limits, std::chrono::steady_clock::time_point start);
  // The time-out of the next operation; the deadline's error when nothing is left.
  Result<std::chrono::milliseconds> next_timeout() const;
  // The error of a failed operation: the deadline's when it has passed meanwhile.
  std::string failure(std::string system_text) const;

 private:
  bool deadline_passed() const;

  std::chrono::milliseconds operation_;
  std::optional<std::chrono::seconds> deadline_;
  std::chrono::steady_clock::time_point start_;
};

// A connected stream whose every read and write is bounded by the exchange's time.
class TimedStream {
 public:
  TimedStream(platform::Stream& stream, const ExchangeTime& time);
  Result<std::size_t> read(char* buffer, std::size_t size);
  Status write_all(std::string_view bytes);

 private:
  Status prepare();

  platform::Stream& stream_;
  const ExchangeTime& time_;
  std::chrono::milliseconds current_{0};  // the first operation sets the time-out it needs
};

// The bytes of one answer as they arrive, at most `cap` of them: the head (up to its blank line)
// and the body apart, the body's SHA-256 taken as it comes.
class AnswerBuffer {
 public:
  explicit AnswerBuffer(std::size_t cap);
  // How many more bytes are taken; what goes beyond is dropped.
  std::size_t room() const;
  void take(std::string_view bytes);
  bool empty() const;
  bool head_complete() const { return head_complete_; }
  // The head without its closing blank line; empty until it is complete.
  std::string_view head() const;
  // The body, handed over without a copy.
  std::string take_body();
  // The SHA-256 of the body as it arrived.
  Sha256Digest body_digest();

 private:
  void add_to_body(std::string_view bytes);

  std::size_t cap_;
  std::string head_;  // everything, until the head is complete
  bool head_complete_ = false;
  std::string body_;
  Sha256 digest_;
};

// The status and body of an answer as it was read, or "The service response was not
// understood.".
Result<HttpResponse> read_http_answer(AnswerBuffer&& answer);

// The error when the whole-exchange deadline has passed.
std::string deadline_text(std::chrono::seconds deadline);

// Writes the request and reads the answer over TLS into `answer`, or gives the error text as the
// client reports it.
Status tls_exchange(TimedStream& stream, const Target& target, std::string_view request,
                    const std::optional<std::string>& pin, const std::string& extra_roots_pem,
                    AnswerBuffer& answer);

// The built-in public root certificates, PEM.
std::string_view builtin_root_certificates();

// The lower-case hexadecimal SHA-256 of the certificate's DER bytes equals the pin, compared
// without an early exit.
bool pin_matches(std::string_view der, std::string_view pin);

}  // namespace brevant::http
