/*
 * Checks the server address and a few other setting texts before they are used. An accepted
 * address comes back as scheme and authority without trailing slashes; plain http passes only for
 * a loopback host, which host_of picks out of the authority. service_request runs this check
 * before it sends anything.
 */
#include "agent/agent.h"
#include "base/random_hex.h"

namespace brevant {
namespace {

constexpr std::string_view kSchemeError = "The server address must start with https://";
constexpr std::string_view kAddressOnlyError =
    "Give the server's address only, for example https://fleet.example.com";

// The host part of an authority, only to tell loopback names apart.
std::string_view host_of(std::string_view rest) {
  // "[::1]:8443" gives "::1"; without a closing bracket, everything after the opening one is
  // returned.
  if (rest.starts_with('[')) {
    std::size_t close = rest.find(']');
    return rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
  }
  std::size_t colon = rest.rfind(':');
  if (colon != std::string_view::npos) {
    std::string_view port = rest.substr(colon + 1);
    bool digits = true;
    for (char c : port) digits = digits && c >= '0' && c <= '9';
    if (digits) return rest.substr(0, colon);
  }
  return rest;
}

}  // namespace

Result<std::string> normalize_server_address(std::string_view text) {
  std::size_t separator = text.find("://");
  if (separator == std::string_view::npos) return fail(std::string(kSchemeError));
  std::string_view scheme = text.substr(0, separator);
  std::string_view rest = text.substr(separator + 3);
  while (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.empty() || rest.find_first_of("/?#@") != std::string_view::npos) {
    return fail(std::string(kAddressOnlyError));
  }
  std::string_view host = host_of(rest);
  bool loopback = host == "::1" || host == "127.0.0.1" || host == "localhost";
  if (!(scheme == "https" || (scheme == "http" && loopback))) {
    return fail(std::string(kSchemeError));
  }
  // Built from rest, not host, so the port and any IPv6 brackets are kept.
  return std::string(scheme) + "://" + std::string(rest);
}

// A missing text and an unknown word both give nullopt; the caller cannot tell them apart.
std::optional<std::string> parse_mode(const std::optional<std::string>& text) {
  if (text && (*text == "kill" || *text == "pause" || *text == "report" || *text == "decide")) {
    return text;
  }
  return std::nullopt;
}

bool is_hex64(std::string_view text) {
  return is_lower_hex(text, 64);
}

}  // namespace brevant
