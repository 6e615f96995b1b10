/*
 * Checks the conversions between address texts and socket address structures, in both directions.
 * The first test turns texts into structures and reads them back with inet_ntop, and also expects
 * host names and malformed texts to be refused. The second builds a resolver answer list by hand,
 * so no lookup takes place, and expects its IPv4 and IPv6 entries as texts.
 */
#include "platform/socket_addresses.h"

#include <gtest/gtest.h>

#include <cstring>

namespace brevant::platform {
namespace {

TEST(SocketAddresses, TurnsAddressTextsIntoSocketAddresses) {
  struct Case {
    std::string text;
    int family;  // 0: not an address
    std::size_t length;
  };
  const Case cases[] = {
      {"127.0.0.1", AF_INET, sizeof(sockaddr_in)},
      {"::1", AF_INET6, sizeof(sockaddr_in6)},
      {"fe80::1:2", AF_INET6, sizeof(sockaddr_in6)},
      {"localhost", 0, 0},
      {"127.0.0.256", 0, 0},
      {"", 0, 0},
      {" 127.0.0.1", 0, 0},
  };
  for (const Case& c : cases) {
    sockaddr_storage storage;
    // Filled with a non-zero pattern so that a field the conversion fails to set is noticed: an
    // untouched sin6_scope_id would read 0x5A5A5A5A instead of 0.
    std::memset(&storage, 0x5A, sizeof storage);
    socklen_t length = 0;
    EXPECT_EQ(socket_address(c.text, 8443, storage, length), c.family != 0) << c.text;
    // For a refused text just the return value is checked, not what storage or length hold.
    if (c.family == 0) continue;
    EXPECT_EQ(storage.ss_family, c.family) << c.text;
    EXPECT_EQ(static_cast<std::size_t>(length), c.length) << c.text;
    char back[INET6_ADDRSTRLEN] = {};
    uint16_t port = 0;
    if (c.family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage);
      ASSERT_NE(inet_ntop(AF_INET, &v4->sin_addr, back, sizeof back), nullptr);
      port = ntohs(v4->sin_port);
      EXPECT_EQ(std::string(v4->sin_zero, v4->sin_zero + sizeof v4->sin_zero),
                std::string(sizeof v4->sin_zero, '\0'));
    } else {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage);
      ASSERT_NE(inet_ntop(AF_INET6, &v6->sin6_addr, back, sizeof back), nullptr);
      port = ntohs(v6->sin6_port);
      EXPECT_EQ(v6->sin6_flowinfo, 0u);
      EXPECT_EQ(v6->sin6_scope_id, 0u);
    }
    // The round trip gives the same text because the valid cases are already written in the form
    // inet_ntop prints.
    EXPECT_EQ(back, c.text);
    EXPECT_EQ(port, 8443);
  }
}

TEST(SocketAddresses, ListsTheResolverAnswersInOrderPassingOverOtherFamilies) {
  sockaddr_in first{};
  first.sin_family = AF_INET;
  ASSERT_EQ(inet_pton(AF_INET, "192.0.2.7", &first.sin_addr), 1);
  sockaddr_in6 second{};
  second.sin6_family = AF_INET6;
  ASSERT_EQ(inet_pton(AF_INET6, "2001:db8::9", &second.sin6_addr), 1);
  sockaddr other{};
  addrinfo entries[3] = {};
  entries[0].ai_family = AF_INET;
  entries[0].ai_addr = reinterpret_cast<sockaddr*>(&first);
  entries[0].ai_next = &entries[1];
  // Placed between the two others, so the walk must continue past an entry it leaves out.
  entries[1].ai_family = AF_UNIX;
  entries[1].ai_addr = &other;
  entries[1].ai_next = &entries[2];
  entries[2].ai_family = AF_INET6;
  entries[2].ai_addr = reinterpret_cast<sockaddr*>(&second);

  EXPECT_EQ(address_texts(&entries[0]), (std::vector<std::string>{"192.0.2.7", "2001:db8::9"}));
  EXPECT_EQ(address_texts(&entries[1]), std::vector<std::string>{"2001:db8::9"});
  // The type is spelled out because nullptr gives the template nothing to deduce it from. An empty
  // list yields no texts.
  EXPECT_TRUE(address_texts<addrinfo>(nullptr).empty());
}

}  // namespace
}  // namespace brevant::platform
