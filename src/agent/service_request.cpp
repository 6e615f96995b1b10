/*
 * Sends one request to the service and turns the outcome into either a JSON object or a
 * ServiceError. An error holds an HTTP status when the service answered outside the 2xx range, and
 * a readable message for the other failures. The random_between pair picks a number within a
 * range.
 */
#include "agent/agent.h"
#include "base/random_hex.h"

namespace brevant {
namespace {

ServiceError message(std::string text) {
  return ServiceError{ServiceError::Message{std::move(text)}};
}

}  // namespace

std::optional<uint16_t> ServiceError::status() const {
  if (const auto* s = std::get_if<Status>(&kind)) return s->code;
  return std::nullopt;
}

std::string service_error_text(const ServiceError& error) {
  if (auto code = error.status()) return "The service answered " + std::to_string(*code) + ".";
  // A status was ruled out above, so std::get finds the message.
  return std::get<ServiceError::Message>(error.kind).text;
}

// One operation may wait 30 seconds and the whole exchange 120; ExchangeTime shortens the later
// waits to fit.
HttpLimits service_limits() {
  HttpLimits limits;
  limits.body_limit = kServiceAnswerLimit;
  limits.operation_timeout = std::chrono::seconds(30);
  limits.deadline = std::chrono::seconds(120);
  return limits;
}

std::expected<Json, ServiceError> service_request(std::string_view server, std::string_view path,
                                                  const std::optional<Json>& body,
                                                  const std::optional<std::string>& bearer,
                                                  const std::optional<std::string>& pin,
                                                  const HttpLimits& limits) {
  auto address = normalize_server_address(server);
  if (!address) return std::unexpected(message(address.error()));
  std::optional<std::string> bytes;
  if (body) bytes = dump_json(*body);
  auto response = send_http_request(*address, path, bytes, bearer, pin, limits);
  if (!response) return std::unexpected(message(response.error()));
  // A redirect such as 301 is also returned as a status error, and the answer's body is dropped.
  if (response->status < 200 || response->status > 299) {
    return std::unexpected(ServiceError{ServiceError::Status{response->status}});
  }
  // Checked here as well because the caller can pass limits with a larger body_limit.
  if (response->body.size() > kServiceAnswerLimit) {
    return std::unexpected(message("The service response was too large."));
  }
  std::optional<Json> answer = parse_json(response->body);
  // Valid JSON that is not an object, such as [], is refused like unreadable text, so callers can
  // look up members directly.
  if (!answer || !answer->is_object()) return std::unexpected(message(std::string(kNotUnderstood)));
  return std::move(*answer);
}

double random_between(double low, double high, uint32_t n) {
  // The divisor is the largest uint32_t, so both ends can be reached: from 10 to 20, n = 0 gives
  // 10 and n = 4294967295 gives 20.
  return low + (high - low) * static_cast<double>(n) / 4294967295.0;
}

double random_between(double low, double high) {
  std::string hex = random_hex(4);
  return random_between(low, high, static_cast<uint32_t>(std::stoul(hex, nullptr, 16)));
}

}  // namespace brevant
