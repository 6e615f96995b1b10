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

// The first address that takes the connection. Each is tried within what is left of the
// exchange's time, so a name with many silent addresses cannot stretch the exchange.
Result<std::unique_ptr<platform::Stream>> connect_any(const http::Target& target,
                                                      const http::ExchangeTime& time) {
  auto addresses = addresses_of(target);
  if (!addresses) return fail(addresses.error());
  std::string last_error;
  for (const std::string& address : *addresses) {
    auto timeout = time.next_timeout();
    if (!timeout) return fail(timeout.error());
    // The system connects in whole seconds; the deadline is checked again after each try.
    auto seconds = std::chrono::ceil<std::chrono::seconds>(*timeout);
    auto stream = platform::network().connect(address, target.port, seconds);
    if (stream) return stream;
    last_error = stream.error();
  }
  return fail(time.failure(last_error));
}

Status plain_exchange(http::TimedStream& stream, std::string_view request,
                      http::AnswerBuffer& answer) {
  if (auto written = stream.write_all(request); !written) return written;
  std::string chunk(16384, '\0');
  while (answer.room() > 0) {
    std::size_t want = std::min(chunk.size(), answer.room());
    auto got = stream.read(chunk.data(), want);
    if (!got) return fail(got.error());
    if (*got == 0) break;
    answer.take(std::string_view(chunk.data(), *got));
  }
  return {};
}

}  // namespace

Result<HttpResponse> send_http_request(std::string_view url, std::string_view path,
                                       const std::optional<std::string>& body,
                                       const std::optional<std::string>& bearer,
                                       const std::optional<std::string>& pin,
                                       const HttpLimits& limits) {
  auto target = http::parse_target(url);
  if (!target) return fail(target.error());
  const http::ExchangeTime time(limits, platform::clock().monotonic_now());
  auto stream = connect_any(*target, time);
  if (!stream) return fail(stream.error());
  http::TimedStream timed(**stream, time);
  std::string request = http::request_bytes(*target, path, body, bearer);
  http::AnswerBuffer answer(limits.body_limit + kHeadMargin);
  Status read =
      target->tls ? http::tls_exchange(timed, *target, request, pin, limits.extra_roots_pem, answer)
                  : plain_exchange(timed, request, answer);
  if (!read) return fail(read.error());
  return http::read_http_answer(std::move(answer));
}

}  // namespace brevant
