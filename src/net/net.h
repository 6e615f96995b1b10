// What an address or a host name means: address parsing and canonical printing, the public test,
// the port tables, the advisory's addresses and the built-in host lists with their matching rule.
// Everything here is a pure function of its arguments or a constant.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brevant {

// ---------------------------------------------------------------------------------------------
// Addresses

enum class AddressFamily : uint8_t { ipv4, ipv6 };

struct IpAddress {
  AddressFamily family = AddressFamily::ipv4;
  std::array<uint8_t, 16> bytes{};  // an IPv4 address uses the first four
  bool operator==(const IpAddress&) const = default;
};

// Exactly four dotted decimal numbers of one to three digits, at most 255, no leading zero (a
// lone 0 is allowed), nothing else.
std::optional<std::array<uint8_t, 4>> parse_ipv4(std::string_view text);

// The standard IPv6 text form: up to eight groups of one to four hexadecimal digits, at most one
// "::" for one or more zero groups, optionally a dotted IPv4 address as the last two groups. No
// zone, brackets, port or white space. IPv4-mapped addresses stay IPv6 here.
std::optional<std::array<uint8_t, 16>> parse_ipv6(std::string_view text);

// An address text as IPv4 or IPv6. Everything from the first "%" on (an IPv6 zone) is dropped
// first, and an IPv4-mapped IPv6 address (::ffff:0:0/96) is given as its IPv4 address.
std::optional<IpAddress> parse_address(std::string_view text);

// Canonical text: dotted decimal for IPv4; RFC 5952 for IPv6 (lower-case groups without leading
// zeros, the first longest run of two or more zero groups as "::"). An IPv6 value prints in
// hexadecimal groups whatever its bytes, so an IPv4-mapped one shows as "::ffff:a00:1".
std::string address_text(const IpAddress& address);

// The canonical text of the address the text holds; nothing when it holds none.
std::optional<std::string> normalize_ip_text(std::string_view text);

// Globally routable: outside every special-purpose prefix (private, loopback, link local,
// documentation, ...), or inside one of the public exceptions. False for texts that are no
// address. Allocates nothing.
bool is_public_address(std::string_view text);
bool is_public_address(const IpAddress& address);

// ---------------------------------------------------------------------------------------------
// Ports

// Remote ports that never count as unusual.
bool is_usual_port(uint16_t port);
// The service name of a remote-access port ("SSH", "Remote Desktop", ...); nothing otherwise.
std::optional<std::string_view> remote_access_service(uint16_t port);
// Tor's local proxy ports (9050, 9150) and its relay ports (9001, 9030).
bool is_tor_proxy_port(uint16_t port);
bool is_tor_relay_port(uint16_t port);
// The remote ports SoftEther VPN uses (5555, 992).
bool is_softether_port(uint16_t port);

// Where cloud instances fetch their metadata and credentials.
inline constexpr std::string_view METADATA_ADDRESS = "169.254.169.254";

// ---------------------------------------------------------------------------------------------
// The advisory and the host lists

// One remote end of a program: the address text, the remote port, and the host names seen for
// the address. A name the program looked up itself is stored as it is; a name the address only
// answers for in the machine's DNS cache carries a leading "~".
struct RemoteEndpoint {
  std::string address;
  uint16_t port = 0;
  std::vector<std::string> names;
  bool operator==(const RemoteEndpoint&) const = default;
};

// The advisory whose indicators are built in, as evidence texts name it.
inline constexpr std::string_view ADVISORY_NAME = "FBI FLASH-20261113-001";

// The 24 IPv4 addresses the advisory lists as used by attackers.
extern const std::array<std::string_view, 24> ADVISORY_ADDRESSES;

// Exact text equality with one of ADVISORY_ADDRESSES: nothing is parsed or normalised.
bool on_advisory_list(std::string_view address);

// Steps `it` through the endpoints up to `end` and returns the address of the next one on
// ADVISORY_ADDRESSES, leaving `it` just after it; nothing when the endpoints run out. Calling
// it again goes on from there. The elements must convert to `const RemoteEndpoint&`.
template <class Iterator, class Sentinel>
std::optional<std::string> first_advisory_address(Iterator& it, Sentinel end) {
  for (; it != end; ++it) {
    const RemoteEndpoint& endpoint = *it;
    if (on_advisory_list(endpoint.address)) {
      std::string found = endpoint.address;
      ++it;
      return found;
    }
  }
  return std::nullopt;
}

// A built-in list of lower-case host names (domains) matched with `domain_entry_matches`.
using HostList = std::span<const std::string_view>;

extern const HostList ADVISORY_DOMAINS;   // the host name the advisory lists
extern const HostList DROP_TUNNEL_HOSTS;  // paste, file-drop, tunnel and dynamic-DNS services
extern const HostList LLM_API_HOSTS;      // the API hosts of language-model services

// The first entry, in list order, that the host name (lower-cased, trailing dots removed) equals
// or lies below ("x.pastebin.com" matches "pastebin.com"; "notpastebin.com" does not).
std::optional<std::string_view> domain_entry_matches(std::string_view host, HostList list);

// The names of some endpoints that a host list matches. Both lists sorted by bytes, each name
// once; an answered name is left out when it is also a used one.
struct DomainMatches {
  std::vector<std::string> used;      // names the program looked up itself, as written
  std::vector<std::string> answered;  // "~" names, without the "~"
};

// The names of some endpoints that each built-in host list matches: what `matched_domain_entries`
// gives for each list, with every name read once for all three.
struct BuiltInHostMatches {
  DomainMatches advisory;     // ADVISORY_DOMAINS
  DomainMatches drop_tunnel;  // DROP_TUNNEL_HOSTS
  DomainMatches llm_api;      // LLM_API_HOSTS
};

namespace detail {
void note_domain_names(const RemoteEndpoint& endpoint, HostList list, DomainMatches& matches);
void note_built_in_host_names(const RemoteEndpoint& endpoint, BuiltInHostMatches& matches);
void finish_domain_matches(DomainMatches& matches);
}  // namespace detail

// Over any range whose elements convert to `const RemoteEndpoint&` (a vector of endpoints, a
// filtered view of one, references to them).
template <class Endpoints>
DomainMatches matched_domain_entries(Endpoints&& endpoints, HostList list) {
  DomainMatches matches;
  for (const RemoteEndpoint& endpoint : endpoints)
    detail::note_domain_names(endpoint, list, matches);
  detail::finish_domain_matches(matches);
  return matches;
}

// Over any range whose elements convert to `const RemoteEndpoint&`.
template <class Endpoints>
BuiltInHostMatches matched_built_in_host_lists(Endpoints&& endpoints) {
  BuiltInHostMatches matches;
  for (const RemoteEndpoint& endpoint : endpoints)
    detail::note_built_in_host_names(endpoint, matches);
  for (DomainMatches* list : {&matches.advisory, &matches.drop_tunnel, &matches.llm_api}) {
    detail::finish_domain_matches(*list);
  }
  return matches;
}

}  // namespace brevant
