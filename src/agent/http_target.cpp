/*
 * Turns a URL into the host, port and TLS flag to connect to, and builds the HTTP/1.1 request text
 * for such a target. parse_target takes the brackets off an IPv6 literal and request_bytes puts
 * them back when the host holds a colon, so the host is stored in its bare form in between. Each
 * parse failure gives the same fixed text, whichever part of the URL was malformed.
 */
#include <cstdint>

#include "agent/http_parts.h"
#include "base/decimal_number.h"
#include "net/net.h"

namespace brevant::http {
namespace {

std::unexpected<std::string> address_error() {
  return fail(std::string(kAddressNotUnderstood));
}

// A decimal port that fits 16 bits, a leading "+" allowed.
std::optional<uint16_t> parse_port(std::string_view text) {
  std::optional<uint64_t> value = parse_decimal_count(text, UINT16_MAX);
  if (!value) return std::nullopt;
  return static_cast<uint16_t>(*value);
}

// An empty text passes too, so the caller tests for emptiness first.
bool all_digits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

bool is_ip_literal(std::string_view host) {
  return parse_ipv4(host).has_value() || parse_ipv6(host).has_value();
}

Result<Target> parse_target(std::string_view url) {
  std::size_t separator = url.find("://");
  if (separator == std::string_view::npos) return address_error();
  Target target;
  target.tls = url.substr(0, separator) == "https";
  target.port = target.tls ? 443 : 80;
  std::string_view authority = url.substr(separator + 3);
  if (authority.empty()) return address_error();
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    // A close of 1 is "[]", an empty host. For "[::1]:8443" close is 4, the host becomes "::1" and
    // the port text "8443".
    if (close == std::string_view::npos || close == 1) return address_error();
    target.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (after.starts_with(':')) {
      auto port = parse_port(after.substr(1));
      if (!port) return address_error();
      target.port = *port;
    }
  } else {
    std::size_t colon = authority.rfind(':');
    std::string_view digits =
        colon == std::string_view::npos ? std::string_view() : authority.substr(colon + 1);
    // A tail that is empty or not all digits leaves the whole authority as the host. An all-digit
    // tail beyond 16 bits, such as "99999", is an error and does not fall back to that.
    if (!digits.empty() && all_digits(digits)) {
      auto port = parse_port(digits);
      if (!port) return address_error();
      target.port = *port;
      target.host = std::string(authority.substr(0, colon));
    } else {
      target.host = std::string(authority);
    }
  }
  // The loop variable must be unsigned: with a signed char, bytes above 127 would be negative and
  // pass.
  for (unsigned char c : target.host) {
    if (c > 127) return address_error();
  }
  return target;
}

std::string request_bytes(const Target& target, std::string_view path,
                          const std::optional<std::string>& body,
                          const std::optional<std::string>& bearer) {
  std::string out;
  out.reserve(256 + path.size() + (body ? body->size() : 0));
  // Presence decides the method, not length: an empty body still makes a POST with
  // "Content-Length: 0".
  out += body ? "POST " : "GET ";
  out += path;
  out += " HTTP/1.1\r\nHost: ";
  bool bracket = target.host.find(':') != std::string::npos;
  if (bracket) out += '[';
  out += target.host;
  if (bracket) out += ']';
  // TLS on port 8443 sends "Host: name:8443"; on 443 the port is left out.
  if (target.port != (target.tls ? 443 : 80)) out += ":" + std::to_string(target.port);
  out += "\r\nUser-Agent: kestrane-agent/";
  out += kAgentVersion;
  out += "\r\nAccept: application/json\r\nContent-Type: application/json\r\nConnection: close\r\n";
  if (bearer) out += "Authorization: Bearer " + *bearer + "\r\n";
  if (body) out += "Content-Length: " + std::to_string(body->size()) + "\r\n";
  out += "\r\n";
  if (body) out += *body;
  return out;
}

}  // namespace brevant::http
