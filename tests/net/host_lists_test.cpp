/*
 * Checks how addresses, host names and ports are looked up in the built-in lists. Address lookups
 * compare exact text, while domain lookups fold case, drop trailing dots and match on label
 * boundaries. The endpoint tests run these lookups over ranges of RemoteEndpoint and check which
 * names come back, in what order and how often. The last domain test compares one pass over the
 * three domain lists with three separate passes, so the two ways must change together.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ranges>
#include <set>

#include "net/net.h"

namespace brevant {
namespace {

TEST(AdvisoryAddresses, ExactTextsOnly) {
  EXPECT_TRUE(on_advisory_list("85.11.167.52"));
  EXPECT_TRUE(on_advisory_list("38.244.50.120"));
  // Each text differs slightly from a listed address: a blank, a port, a leading zero, an
  // IPv6-mapped form or a missing last digit. The lookup does no clean-up, so callers must pass
  // the canonical text.
  for (const char* text : {"85.11.167.52 ", " 85.11.167.52", "85.11.167.52:443", "085.11.167.52",
                           "::ffff:85.11.167.52", "85.11.167.5", ""}) {
    EXPECT_FALSE(on_advisory_list(text)) << text;
  }
  // Every entry is a distinct, public IPv4 address in canonical form.
  std::set<std::string_view> distinct(ADVISORY_ADDRESSES.begin(), ADVISORY_ADDRESSES.end());
  // A repeated entry collapses in the set: 24 entries with one pair alike would give 23.
  EXPECT_EQ(distinct.size(), 24u);
  for (std::string_view entry : ADVISORY_ADDRESSES) {
    // Because the lookup compares exact text, an entry that normalising would change could not
    // match a normalised address.
    EXPECT_EQ(normalize_ip_text(entry), std::string(entry));
    EXPECT_TRUE(is_public_address(entry)) << entry;
  }
}

TEST(AdvisoryAddresses, FirstAdvisoryAddressWalksTheEndpointsInOrder) {
  std::vector<RemoteEndpoint> endpoints = {
      {"10.0.0.1", 443, {}},      {"199.19.95.67", 443, {}}, {"8.8.8.8", 53, {}},
      {"199.19.95.67", 8443, {}}, {"85.11.167.52", 80, {}},
  };
  std::vector<std::string> found;
  // The iterator is passed as an lvalue and moved past each hit, so the next call resumes behind
  // it. If it stayed on the hit, the loop would find the same endpoint forever.
  auto it = endpoints.cbegin();
  while (auto address = first_advisory_address(it, endpoints.cend())) found.push_back(*address);
  EXPECT_EQ(found, (std::vector<std::string>{"199.19.95.67", "199.19.95.67", "85.11.167.52"}));
  EXPECT_EQ(it, endpoints.cend());

  // Over a filtered view: only the endpoints that pass the filter are seen.
  auto not_port_80 =
      endpoints | std::views::filter([](const RemoteEndpoint& e) { return e.port != 80; });
  auto view_it = not_port_80.begin();
  found.clear();
  while (auto address = first_advisory_address(view_it, not_port_80.end()))
    found.push_back(*address);
  EXPECT_EQ(found, (std::vector<std::string>{"199.19.95.67", "199.19.95.67"}));

  std::vector<RemoteEndpoint> none = {{"8.8.8.8", 53, {}}};
  auto none_it = none.cbegin();
  EXPECT_EQ(first_advisory_address(none_it, none.cend()), std::nullopt);
}

TEST(HostLists, DomainEntryMatchesWholeLabelsOnly) {
  struct Case {
    const char* host;
    std::optional<std::string_view> entry;
  };
  // An entry covers itself and the names below it. "notpastebin.com" ends in the entry's text, but
  // the character before it is "t" and not a dot, so it is no match.
  const Case cases[] = {
      {"pastebin.com", "pastebin.com"},
      {"x.y.pastebin.com", "pastebin.com"},
      {"PasteBin.COM", "pastebin.com"},
      {"pastebin.com.", "pastebin.com"},
      {"pastebin.com..", "pastebin.com"},
      {"notpastebin.com", std::nullopt},
      {"pastebin.com.evil.net", std::nullopt},
      {"abc.trycloudflare.com", "trycloudflare.com"},
      {"", std::nullopt},
      {".", std::nullopt},
      {"com", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(domain_entry_matches(c.host, DROP_TUNNEL_HOSTS), c.entry) << c.host;
  EXPECT_EQ(domain_entry_matches("api.openai.com", LLM_API_HOSTS), "api.openai.com");
  // A match never goes upwards: the list holds "api.openai.com", and its parent domain stays
  // outside.
  EXPECT_EQ(domain_entry_matches("openai.com", LLM_API_HOSTS), std::nullopt);

  // The first matching entry in list order wins.
  constexpr std::string_view list[] = {"b.example", "a.b.example"};
  // Both entries cover this host. The longer one stands second and loses, so the order of a list
  // decides which entry is reported.
  EXPECT_EQ(domain_entry_matches("x.a.b.example", list), "b.example");
}

TEST(HostLists, BuiltInListsAreLowerCaseHostNames) {
  EXPECT_EQ(ADVISORY_DOMAINS.size(), 1u);
  EXPECT_EQ(DROP_TUNNEL_HOSTS.size(), 21u);
  EXPECT_EQ(LLM_API_HOSTS.size(), 4u);
  for (HostList list : {ADVISORY_DOMAINS, DROP_TUNNEL_HOSTS, LLM_API_HOSTS}) {
    for (std::string_view entry : list) {
      EXPECT_FALSE(entry.empty());
      EXPECT_TRUE(std::ranges::all_of(entry, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
      })) << entry;
      // Besides matching itself, an entry must not stand behind a broader one: "a.b.example" after
      // "b.example" would return the latter.
      EXPECT_EQ(domain_entry_matches(entry, list), entry);
    }
  }
}

TEST(HostLists, MatchedDomainEntriesSplitsUsedAndAnsweredNames) {
  std::vector<RemoteEndpoint> endpoints = {
      {"203.0.113.1", 443, {"x.ngrok.io", "~pastebin.com", "example.org"}},
      {"203.0.113.2", 443, {"~x.ngrok.io", "~transfer.sh", "~", "", "~example.org"}},
      {"203.0.113.3", 443, {"Pastebin.com.", "x.ngrok.io", "~transfer.sh"}},
  };
  // A leading "~" marks an answered name and is cut from the result. "x.ngrok.io" occurs both ways
  // and stays only in used, while "Pastebin.com." and "pastebin.com" are different texts and so
  // both are listed. Repeats appear once, in byte order, which puts "P" before "x".
  DomainMatches m = matched_domain_entries(endpoints, DROP_TUNNEL_HOSTS);
  // Used names as written; an answered name that was also used is listed only as used.
  EXPECT_EQ(m.used, (std::vector<std::string>{"Pastebin.com.", "x.ngrok.io"}));
  EXPECT_EQ(m.answered, (std::vector<std::string>{"pastebin.com", "transfer.sh"}));

  // Reference wrappers are accepted as well as endpoints. With the second endpoint alone nobody
  // uses "x.ngrok.io", so it now counts as answered.
  std::vector<std::reference_wrapper<const RemoteEndpoint>> second{std::cref(endpoints[1])};
  m = matched_domain_entries(second, DROP_TUNNEL_HOSTS);
  EXPECT_TRUE(m.used.empty());
  EXPECT_EQ(m.answered, (std::vector<std::string>{"transfer.sh", "x.ngrok.io"}));

  m = matched_domain_entries(std::vector<RemoteEndpoint>{}, DROP_TUNNEL_HOSTS);
  EXPECT_TRUE(m.used.empty() && m.answered.empty());
}

TEST(HostLists, BuiltInListsMatchedTogetherAsEachAlone) {
  const std::vector<std::string> names = {
      "X.PasteBin.COM.",
      "~api.openai.com",
      "api.openai.com..",
      "notpastebin.com",
      "pastebin.com.evil.net",
      "ngro\u212a.io",  // the Kelvin sign lower-cases to "k"
      "~x.advisory-domain-unknown.invalid",
      "openai.com",
      "com",
      "",
      "~",
      ".",
      "a..transfer.sh",
      "generativelanguage.googleapis.com",
      "cdn1.example.net",
      "ddns.net",
      "~serveo.net",
      "x.ddns.net.evil",
  };
  // Each of the 18 names is paired with its mirror, index 0 with 17, so each occurs in two
  // endpoints and the results must merge the repeats.
  std::vector<RemoteEndpoint> endpoints;
  for (std::size_t i = 0; i < names.size(); ++i) {
    endpoints.push_back(
        {"203.0.113." + std::to_string(i), 443, {names[i], names[names.size() - 1 - i]}});
  }
  BuiltInHostMatches together = matched_built_in_host_lists(endpoints);
  auto same = [](const DomainMatches& a, const DomainMatches& b) {
    return a.used == b.used && a.answered == b.answered;
  };
  EXPECT_TRUE(same(together.advisory, matched_domain_entries(endpoints, ADVISORY_DOMAINS)));
  EXPECT_TRUE(same(together.drop_tunnel, matched_domain_entries(endpoints, DROP_TUNNEL_HOSTS)));
  EXPECT_TRUE(same(together.llm_api, matched_domain_entries(endpoints, LLM_API_HOSTS)));

  // The comparisons above would also hold if both ways were wrong alike, so the expected names are
  // spelled out too.
  EXPECT_EQ(together.advisory.answered,
            (std::vector<std::string>{"x.advisory-domain-unknown.invalid"}));
  EXPECT_EQ(
      together.drop_tunnel.used,
      (std::vector<std::string>{"X.PasteBin.COM.", "a..transfer.sh", "ddns.net", "ngro\u212a.io"}));
  EXPECT_EQ(together.drop_tunnel.answered, (std::vector<std::string>{"serveo.net"}));
  EXPECT_EQ(together.llm_api.used,
            (std::vector<std::string>{"api.openai.com..", "generativelanguage.googleapis.com"}));
  EXPECT_EQ(together.llm_api.answered, (std::vector<std::string>{"api.openai.com"}));
}

TEST(Ports, TablesOfUsualRemoteAccessTorAndSoftEtherPorts) {
  for (uint16_t port : {22, 53, 443, 853, 8443, 51820}) EXPECT_TRUE(is_usual_port(port)) << port;
  for (uint16_t port : {0, 21, 445, 4444, 6666, 9050}) EXPECT_FALSE(is_usual_port(port)) << port;
  EXPECT_EQ(remote_access_service(3389), "Remote Desktop");
  EXPECT_EQ(remote_access_service(22), "SSH");
  EXPECT_EQ(remote_access_service(5986), "WinRM");
  EXPECT_EQ(remote_access_service(80), std::nullopt);
  EXPECT_TRUE(is_tor_proxy_port(9150) && is_tor_proxy_port(9050) && !is_tor_proxy_port(9001));
  EXPECT_TRUE(is_tor_relay_port(9001) && is_tor_relay_port(9030) && !is_tor_relay_port(9050));
  EXPECT_TRUE(is_softether_port(5555) && is_softether_port(992) && !is_softether_port(443));
  // The parse check shows that the text is a real address, so it is not merely refused as public
  // for being unreadable.
  EXPECT_TRUE(!is_public_address(METADATA_ADDRESS) && parse_address(METADATA_ADDRESS));
}

}  // namespace
}  // namespace brevant
