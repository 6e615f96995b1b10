/*
 * Checks the reading, classing and printing of IP addresses. Text is parsed into a family and
 * bytes, the public test judges that address, and normalizing prints it again in one canonical
 * form. IPv4-mapped IPv6 text turns into IPv4 in parse_address, so classing and normalizing both
 * see the IPv4 address, while parse_ipv6 and address_text leave the mapped bytes alone. Most tests
 * are tables of edge cases; the last one sends generated addresses through printing and reading.
 */
#include <gtest/gtest.h>

#include <random>

#include "net/net.h"

namespace brevant {
namespace {

TEST(AddressClasses, PublicAndSpecialPurposeAddresses) {
  struct Case {
    const char* text;
    // False also covers text that is not an address, so false alone does not mean a private
    // address.
    bool is_public;
  };
  const Case cases[] = {
      // IPv4: the registry's prefixes, their edges, the public exceptions, multicast
      {"8.8.8.8", true},
      {"224.0.0.1", true},
      {"239.255.255.255", true},
      {"10.1.2.3", false},
      {"0.1.2.3", false},
      {"127.0.0.1", false},
      {"172.31.255.255", false},
      {"172.32.0.1", true},
      {"172.15.255.255", true},
      {"100.64.0.1", false},
      {"100.127.255.255", false},
      {"100.128.0.0", true},
      {"169.254.1.1", false},
      {"169.254.169.254", false},
      {"192.168.1.1", false},
      {"192.0.0.8", false},
      {"192.0.0.9", true},
      {"192.0.0.10", true},
      {"192.0.0.11", false},
      {"192.0.2.5", false},
      {"198.18.0.1", false},
      {"198.19.0.1", false},
      {"198.20.0.1", true},
      {"198.51.100.1", false},
      {"203.0.113.9", false},
      {"240.0.0.0", false},
      {"255.255.255.255", false},
      // IPv6
      {"2001:4860:4860::8888", true},
      {"fe80::1%12", false},
      {"febf::1", false},
      {"fec0::1", true},
      {"fd00::1", false},
      {"fc00::1", false},
      {"fbff::1", true},
      {"2001:db8::1", false},
      {"2002:c000:204::1", false},
      {"::1", false},
      {"::", false},
      {"::2", true},
      {"2001:20::1", true},
      {"2001:2f::1", true},
      {"2001:30::1", true},
      {"2001:4:112::1", true},
      {"2001:4:113::1", false},
      {"2001:1::1", true},
      {"2001:1::2", true},
      {"2001:1::3", false},
      {"2001:3::5", true},
      {"2001:2::1", false},
      {"2001:1ff::1", false},
      {"2001:200::1", true},
      {"64:ff9b::808:808", true},
      {"64:ff9b:1::1", false},
      {"100::1", false},
      {"100:0:0:1::1", true},
      {"3fff::1", false},
      {"5f00::1", false},
      {"ff02::1", true},
      // IPv4-mapped addresses are judged as IPv4
      {"::ffff:10.0.0.1", false},
      {"::ffff:8.8.8.8", true},
      {"::FFFF:c0a8:101", false},
      // not addresses
      {"", false},
      {"010.0.0.1", false},
      {"1.2.3", false},
      {"1.2.3.4.5", false},
      {"256.1.1.1", false},
      {"[::1]", false},
      {"8.8.8.8:53", false},
      {"8.8.8.8 ", false},
      {" 8.8.8.8", false},
      {"dns.google", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_public_address(c.text), c.is_public) << c.text;
}

TEST(AddressClasses, AZoneAfterAnIpv4AddressIsIgnored) {
  EXPECT_TRUE(is_public_address("8.8.8.8%eth0"));
  EXPECT_FALSE(is_public_address("10.0.0.1%3"));
  // The zone is everything from "%" on, so what is left here is "8.8.8.", which is no address.
  EXPECT_FALSE(is_public_address("8.8.8.%8"));
  // The zone is not kept in the parsed value, so addresses that differ only in zone compare equal.
  EXPECT_EQ(parse_address("8.8.8.8%eth0"), parse_address("8.8.8.8"));
}

TEST(AddressClasses, ParsesOnlyTheStandardTextForms) {
  const char* addresses[] = {
      "0.0.0.0",
      "255.255.255.255",
      "1.2.3.4%eth0",
      "::",
      "::%3",
      "1::",
      "::1",
      "1:2:3:4:5:6:7:8",
      "1:2:3:4:5:6:7::",
      "::2:3:4:5:6:7:8",
      "1::8",
      "ABCD:ef01::",
      "::1.2.3.4",
      "1:2:3:4:5:6:1.2.3.4",
      "::ffff:1.2.3.4",
  };
  for (const char* text : addresses) EXPECT_TRUE(parse_address(text)) << text;

  // These fail on group count, stray separators, leading zeros in decimal parts or extra text.
  // "1:2:3:4:5:6:7::8" already has eight groups and leaves nothing for "::" to stand for, and
  // seven groups with a dotted tail would make nine.
  const char* not_addresses[] = {
      "",
      "%eth0",
      "1.2.3.",
      ".1.2.3",
      "1..2.3",
      "00.1.2.3",
      "1.2.3.0004",
      "1.2.3.-1",
      "1.2.3.4 ",
      "1:2:3:4:5:6:7:8:9",
      "1:2:3:4:5:6:7::8",
      "1:2:3:4:5:6:7",
      "1::2::3",
      ":::",
      "::1:",
      ":1::",
      "1:",
      ":1",
      "12345::",
      "g::1",
      "1.2.3.4::",
      "::1.2.3",
      "::01.2.3.4",
      "1:2:3:4:5:6:7:1.2.3.4",
      "::1.2.3.4:5",
      "[::1]",
      "::1 ",
      "fe80::1/64",
  };
  for (const char* text : not_addresses) EXPECT_FALSE(parse_address(text)) << text;

  auto mapped = parse_address("::ffff:10.0.0.1");
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->family, AddressFamily::ipv4);
  EXPECT_EQ(*mapped, *parse_address("10.0.0.1"));
  EXPECT_EQ(parse_address("::a00:1")->family, AddressFamily::ipv6);  // IPv4-compatible stays
  // The raw IPv6 reader keeps a mapped address as it is.
  auto raw = parse_ipv6("::ffff:10.0.0.1");
  ASSERT_TRUE(raw);
  // Bytes 10 and 11 hold the ffff mark of a mapped address, and the IPv4 address takes the last
  // four, so byte 15 is the final 1 of 10.0.0.1.
  EXPECT_EQ((*raw)[10], 0xff);
  EXPECT_EQ((*raw)[15], 1);
}

TEST(AddressClasses, NormalizesToTheCanonicalText) {
  struct Case {
    const char* text;
    const char* canonical;
  };
  const Case cases[] = {
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"0:0:0:0:0:0:0:0", "::"},
      {"1:0:0:0:0:0:0:0", "1::"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},       // the longest run wins
      {"0:0:1:0:0:1:0:0", "::1:0:0:1:0:0"},    // the first of two equal runs
      {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},  // a single zero group stays
      {"0001:00a0::0", "1:a0::"},
      {"::1.2.3.4", "::102:304"},
      {"::ffff:8.8.8.8", "8.8.8.8"},
      {"FE80::1%eth0", "fe80::1"},
      {"1.2.3.4", "1.2.3.4"},
      {"0.0.0.0%x", "0.0.0.0"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_ip_text(c.text), c.canonical) << c.text;
  // Text that does not parse has no canonical form; leading zeros are refused, not stripped.
  EXPECT_EQ(normalize_ip_text("127.000.0.1"), std::nullopt);
  EXPECT_EQ(normalize_ip_text("localhost"), std::nullopt);

  IpAddress mapped{AddressFamily::ipv6, *parse_ipv6("::ffff:10.0.0.1")};
  EXPECT_EQ(address_text(mapped), "::ffff:a00:1");
}

TEST(AddressClasses, PrintedIpv6ReadsBackToTheSameBytes) {
  // The fixed seed gives the same 5000 addresses on each run, so a failure can be repeated.
  std::mt19937 random(20240601);
  for (int round = 0; round < 5000; ++round) {
    IpAddress address{AddressFamily::ipv6, {}};
    // Mostly zero groups, so that runs of every length and position occur.
    for (std::size_t group = 0; group < 8; ++group) {
      // About one group in three is filled, and of those only a third get a random high byte; the
      // others stay below 0x100, which exercises printing without leading zeros.
      if (random() % 3 == 0) {
        address.bytes[2 * group] = static_cast<uint8_t>(random() % 3 == 0 ? random() : 0);
        address.bytes[2 * group + 1] = static_cast<uint8_t>(random());
      }
    }
    std::string text = address_text(address);
    auto back = parse_ipv6(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, address.bytes) << text;
    // Three colons would mean that the "::" of a zero run was joined to an ordinary separator.
    EXPECT_EQ(text.find(":::"), std::string::npos) << text;
    // Printing the bytes read back must give the same text, so the printed form is stable.
    EXPECT_EQ(text, address_text(IpAddress{AddressFamily::ipv6, *back}));
  }
}

}  // namespace
}  // namespace brevant
