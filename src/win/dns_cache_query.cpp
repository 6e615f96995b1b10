#include <algorithm>

#include "base/unicode.h"
#include "net/net.h"
#include "win/win.h"

namespace brevant {
namespace {

// The data of a cache entry as an address key; nothing unless the whole text is an address.
std::optional<std::string> address_key(std::string_view data) {
  if (auto v4 = parse_ipv4(data)) {
    IpAddress address;
    std::copy(v4->begin(), v4->end(), address.bytes.begin());
    return address_text(address);
  }
  if (auto v6 = parse_ipv6(data)) return ipv6_text(*v6);
  return std::nullopt;
}

std::string host_name(std::string_view entry) {
  std::string name = to_lower(entry);
  std::size_t first = name.find_first_not_of('.');
  if (first == std::string::npos) return "";
  std::size_t last = name.find_last_not_of('.');
  return name.substr(first, last - first + 1);
}

}  // namespace

// At most 4000 entries of the DNS client cache: name and data.
const std::string_view kDnsCacheScript =
    R"ps(@(Get-DnsClientCache | Select-Object -First 4000 Entry,Data) | ConvertTo-Json -Compress)ps";

std::map<std::string, std::vector<std::string>, std::less<>> read_dns_answer(
    const std::vector<Json>& values) {
  std::map<std::string, std::vector<std::string>, std::less<>> names;
  for (const Json& element : values) {
    std::optional<std::string> entry = json_text(element, "Entry");
    std::optional<std::string> data = json_text(element, "Data");
    if (!entry || !data) continue;
    std::optional<std::string> key = address_key(*data);
    if (!key) continue;
    std::vector<std::string>& list = names[*key];
    std::string name = host_name(*entry);
    if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(std::move(name));
  }
  for (auto& [address, list] : names) std::sort(list.begin(), list.end());
  return names;
}

}  // namespace brevant
