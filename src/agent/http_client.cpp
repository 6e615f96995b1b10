#include <algorithm>
#include <memory>
#include <vector>

#include "agent/http_parts.h"

namespace brevant {
namespace {

constexpr std::size_t kHeadMargin = 16384;

std::unexpected<std::string> unreachable(const std::string& text) {
  return fail(std::string(kUnreachable) + text);
}

// The one address of a literal host, or what the resolver gives.
Result<std::vector<std::string>> addresses_of(const http::Target& target) {
  // A literal is used as it stands; the resolver is asked only for names.
  if (http::is_ip_literal(target.host)) return std::vector<std::string>{target.host};
  auto resolved = platform::network().resolve(target.host, target.port);
  if (!resolved) return unreachable(resolved.error());
  if (resolved->empty()) return fail("The service's address was not found.");
  return resolved;
}

Result<std::unique_ptr<platform::Stream>> connect_any(const http::Target& target,
                                                      const HttpLimits& limits) {
  auto addresses = addresses_of(target);
  if (!addresses) return fail(addresses.error());
  auto seconds = std::chrono::ceil<std::chrono::seconds>(limits.operation_timeout);
  std::string last_error;
  for (const std::string& address : *addresses) {
    auto stream = platform::network().connect(address, target.port, seconds);
    if (stream) return stream;
    last_error = stream.error();
  }
  return unreachable(last_error);
}

Result<std::string> plain_exchange(http::TimedStream& stream, std::string_view request,
                                   std::size_t cap) {
  if (auto written = stream.write_all(request); !written) return fail(written.error());
  std::string bytes;
  std::string chunk(16384, '\0');
  while (bytes.size() < cap) {
    std::size_t want = std::min(chunk.size(), cap - bytes.size());
    auto got = stream.read(chunk.data(), want);
    if (!got) return fail(got.error());
    if (*got == 0) break;
    bytes.append(chunk.data(), *got);
  }
  return bytes;
}

}  // namespace

Result<HttpResponse> send_http_request(std::string_view url, std::string_view path,
                                       const std::optional<std::string>& body,
                                       const std::optional<std::string>& bearer,
                                       const std::optional<std::string>& pin,
                                       const HttpLimits& limits) {
  auto target = http::parse_target(url);
  if (!target) return fail(target.error());
  const auto start = platform::clock().monotonic_now();
  auto stream = connect_any(*target, limits);
  if (!stream) return fail(stream.error());
  http::TimedStream timed(**stream, limits, start);
  std::string request = http::request_bytes(*target, path, body, bearer);
  std::size_t cap = limits.body_limit + kHeadMargin;
  Result<std::string> bytes =
      target->tls ? http::tls_exchange(timed, *target, request, pin, limits.extra_roots_pem, cap)
                  : plain_exchange(timed, request, cap);
  if (!bytes) return fail(bytes.error());
  return read_http_answer(*bytes);
}

}  // namespace brevant
