#include <algorithm>
#include <bitset>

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
    "pastebin.com",
    "paste.ee",
    "rentry.co",
    "hastebin.com",
    "dpaste.org",
    // file-drop services
    "transfer.sh",
    "file.io",
    "gofile.io",
    "catbox.moe",
    "temp.sh",
    "bashupload.com",
    // tunnelling services
    "ngrok.io",
    "ngrok-free.app",
    "trycloudflare.com",
    "serveo.net",
    "localhost.run",
    "loca.lt",
    // dynamic-DNS providers
    "duckdns.org",
    "ddns.net",
    "hopto.org",
    "no-ip.org",
};

// The API hosts of the large language-model services.
constexpr std::string_view kLlmApiHosts[] = {
    "api.openai.com",
    "api.anthropic.com",
    "generativelanguage.googleapis.com",
    "api.mistral.ai",
};

static_assert(std::size(kDropTunnelHosts) == 21 && std::size(kLlmApiHosts) == 4);

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether the host, which may hold capitals, equals the lower-case entry or lies below it.
// ASCII hosts are compared in place: this runs for the names of every remote end.
inline bool host_matches(std::string_view host, std::string_view entry) {
  if (host.size() < entry.size()) return false;
  std::size_t offset = host.size() - entry.size();
  if (offset > 0 && host[offset - 1] != '.') return false;
  for (std::size_t i = 0; i < entry.size(); ++i) {
    if (ascii_lower(host[offset + i]) != entry[i]) return false;
  }
  return true;
}

std::string_view without_trailing_dots(std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return host;
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The text after the last dot; all of it when there is none.
std::string_view last_label(std::string_view host) {
  return host.substr(host.rfind('.') + 1);
}

// The built-in lists, in the order of their counterparts in BuiltInHostMatches.
constexpr std::size_t kBuiltInCount = 3;
constexpr std::array<HostList, kBuiltInCount> kBuiltInLists = {kAdvisoryDomains, kDropTunnelHosts,
                                                               kLlmApiHosts};
constexpr std::array<DomainMatches BuiltInHostMatches::*, kBuiltInCount> kBuiltInMatches = {
    &BuiltInHostMatches::advisory, &BuiltInHostMatches::drop_tunnel, &BuiltInHostMatches::llm_api};

// The entries of the built-in lists that end in one label. An entry can only match a host whose
// own last label is the entry's, so a host is compared with one group and no other entry.
struct LabelGroup {
  std::string_view label;
  std::vector<std::pair<std::size_t, std::string_view>> entries;  // (list number, entry)
};

const std::vector<LabelGroup>& built_in_label_groups() {
  static const std::vector<LabelGroup>* groups = [] {
    auto* made = new std::vector<LabelGroup>;
    for (std::size_t list = 0; list < kBuiltInCount; ++list) {
      for (std::string_view entry : kBuiltInLists[list]) {
        std::string_view label = last_label(entry);
        auto group = std::find_if(made->begin(), made->end(),
                                  [&](const LabelGroup& g) { return g.label == label; });
        if (group == made->end()) group = made->insert(made->end(), LabelGroup{label, {}});
        group->entries.emplace_back(list, entry);
      }
    }
    return made;
  }();
  return *groups;
}

// Whether `domain_entry_matches` finds an entry of each built-in list for the host.
std::bitset<kBuiltInCount> built_in_lists_matching(std::string_view host) {
  std::bitset<kBuiltInCount> matched;
  if (!is_ascii(host)) {  // rare: let the full lower-casing decide
    for (std::size_t list = 0; list < kBuiltInCount; ++list) {
      if (domain_entry_matches(host, kBuiltInLists[list])) matched.set(list);
    }
    return matched;
  }
  host = without_trailing_dots(host);
  std::string_view label = last_label(host);
  for (const LabelGroup& group : built_in_label_groups()) {
    // Of equal length, host_matches is equality after lower-casing.
    if (group.label.size() != label.size() || !host_matches(label, group.label)) continue;
    for (const auto& [list, entry] : group.entries) {
      if (host_matches(host, entry)) matched.set(list);
    }
    break;
  }
  return matched;
}

// A name of an endpoint: a host the program looked up itself, or, after a leading "~", one the
// address only answers for.
struct NamedHost {
  std::string_view host;
  bool answered = false;
};

NamedHost named_host(const std::string& name) {
  if (name.starts_with('~')) return {std::string_view(name).substr(1), true};
  return {name, false};
}

void note_name(DomainMatches& matches, const std::string& name, NamedHost named) {
  if (named.answered) {
    matches.answered.emplace_back(named.host);
  } else {
    matches.used.push_back(name);
  }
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
  std::string lowered;  // full Unicode lower-casing, for the rare host that needs it
  if (!is_ascii(host)) {
    lowered = to_lower(host);
    host = lowered;
  }
  host = without_trailing_dots(host);
  for (std::string_view entry : list) {
    if (host_matches(host, entry)) return entry;
  }
  return std::nullopt;
}

namespace detail {

void note_domain_names(const RemoteEndpoint& endpoint, HostList list, DomainMatches& matches) {
  for (const std::string& name : endpoint.names) {
    NamedHost named = named_host(name);
    if (domain_entry_matches(named.host, list)) note_name(matches, name, named);
  }
}

void note_built_in_host_names(const RemoteEndpoint& endpoint, BuiltInHostMatches& matches) {
  for (const std::string& name : endpoint.names) {
    NamedHost named = named_host(name);
    std::bitset<kBuiltInCount> matched = built_in_lists_matching(named.host);
    for (std::size_t list = 0; list < kBuiltInCount; ++list) {
      if (matched.test(list)) note_name(matches.*kBuiltInMatches[list], name, named);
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
