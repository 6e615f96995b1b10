#include <algorithm>

#include "base/unicode.h"
#include "net/net.h"

namespace brevant {
namespace {

// The advisory's domain indicator is not among the texts this build was given; the entry below
// lies in the reserved ".invalid" domain, so it can never match real traffic, and holds the
// place until the advisory's own host name is filled in.
constexpr std::string_view kAdvisoryDomains[] = {"advisory-domain-unknown.invalid"};

// Well-known services where stolen data is dropped or code is fetched from, reverse tunnels are
// opened, or changing addresses are given a stable name.
constexpr std::string_view kDropTunnelHosts[] = {
    // paste sites
    "pastebin.com", "paste.ee", "rentry.co", "hastebin.com", "dpaste.org",
    // file-drop services
    "transfer.sh", "file.io", "gofile.io", "catbox.moe", "temp.sh", "bashupload.com",
    // tunnelling services
    "ngrok.io", "ngrok-free.app", "trycloudflare.com", "serveo.net", "localhost.run", "loca.lt",
    // dynamic-DNS providers
    "duckdns.org", "ddns.net", "hopto.org", "no-ip.org",
};

// The API hosts of the large language-model services.
constexpr std::string_view kLlmApiHosts[] = {
    "api.openai.com", "api.anthropic.com", "generativelanguage.googleapis.com", "api.mistral.ai",
};

static_assert(std::size(kDropTunnelHosts) == 21 && std::size(kLlmApiHosts) == 4);

std::string lower_host(std::string_view host) {
  bool ascii = std::all_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string out;
  if (ascii) {
    out.assign(host);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  } else {
    out = to_lower(host);
  }
  while (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

bool host_matches(std::string_view host, std::string_view entry) {
  if (host == entry) return true;
  return host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.';
}

void sort_unique(std::vector<std::string>& texts) {
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
}

}  // namespace

constinit const HostList ADVISORY_DOMAINS = kAdvisoryDomains;
constinit const HostList DROP_TUNNEL_HOSTS = kDropTunnelHosts;
constinit const HostList LLM_API_HOSTS = kLlmApiHosts;

std::optional<std::string_view> domain_entry_matches(std::string_view host, HostList list) {
  std::string lower = lower_host(host);
  for (std::string_view entry : list) {
    if (host_matches(lower, entry)) return entry;
  }
  return std::nullopt;
}

namespace detail {

void note_domain_names(const RemoteEndpoint& endpoint, HostList list, DomainMatches& matches) {
  for (const std::string& name : endpoint.names) {
    if (name.starts_with('~')) {
      std::string_view rest = std::string_view(name).substr(1);
      if (domain_entry_matches(rest, list)) matches.answered.emplace_back(rest);
    } else if (domain_entry_matches(name, list)) {
      matches.used.push_back(name);
    }
  }
}

void finish_domain_matches(DomainMatches& matches) {
  sort_unique(matches.used);
  sort_unique(matches.answered);
  std::erase_if(matches.answered, [&](const std::string& name) {
    return std::binary_search(matches.used.begin(), matches.used.end(), name);
  });
}

}  // namespace detail
}  // namespace brevant
