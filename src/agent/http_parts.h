// The HTTP client's own pieces, shared by its files and nobody else.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/agent.h"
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

// A connected stream whose every read and write is bounded by the operation time-out and by what
// is left of the whole exchange's deadline.
class TimedStream {
 public:
  TimedStream(platform::Stream& stream, const HttpLimits& limits,
              std::chrono::steady_clock::time_point start);
  Result<std::size_t> read(char* buffer, std::size_t size);
  Status write_all(std::string_view bytes);

 private:
  Status prepare();
  std::string failure(std::string system_text) const;

  platform::Stream& stream_;
  std::chrono::milliseconds operation_;
  std::optional<std::chrono::seconds> deadline_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::milliseconds current_;
};

// The error when the whole-exchange deadline has passed.
std::string deadline_text(std::chrono::seconds deadline);

// Writes the request and reads the answer over TLS: the bytes read (at most `cap`), or the
// error text as the client reports it.
Result<std::string> tls_exchange(TimedStream& stream, const Target& target,
                                 std::string_view request, const std::optional<std::string>& pin,
                                 const std::string& extra_roots_pem, std::size_t cap);

// The built-in public root certificates, PEM.
std::string_view builtin_root_certificates();

// The lower-case hexadecimal SHA-256 of the certificate's DER bytes equals the pin, compared
// without an early exit.
bool pin_matches(std::string_view der, std::string_view pin);

}  // namespace brevant::http
