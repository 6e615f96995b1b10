/*
 * Builds raw TCP tables as bytes, has them decoded into rows and checks the fields, the handling
 * of cut or miscounted tables, and the text form of addresses. A table is a four-byte row count
 * followed by fixed-size rows, 24 bytes each for IPv4 and 56 for IPv6, and the cut positions in
 * the tests are computed from these sizes.
 */
#include <gtest/gtest.h>

#include "fakes/fake_network.h"
#include "win/win.h"

namespace brevant {
namespace {

using fakes::FakeTcpRow;
using platform::AddressFamily;

// The decoder appends to the vector it is given, so each call starts with an empty one to keep
// tables apart.
std::vector<TcpRow> rows_of(std::string_view table, AddressFamily family) {
  std::vector<TcpRow> rows;
  append_tcp_rows(table, family, rows);
  return rows;
}

TEST(TcpRows, ReadsBothLayoutsFieldByField) {
  // Ports above 255 and pids above 65535 show byte-order mistakes.
  std::string v4 = fakes::tcp_table_bytes(
      AddressFamily::ipv4, {{kTcpEstablished, "10.1.2.3", 49812, "93.184.216.34", 443, 70001},
                            {kTcpListen, "0.0.0.0", 8080, "0.0.0.0", 0, 4}});
  // The fake rows name the local end first, while TcpRow starts with the remote address and then
  // the local one, yet holds the local port before the remote port.
  EXPECT_EQ(rows_of(v4, AddressFamily::ipv4),
            (std::vector<TcpRow>{{"93.184.216.34", "10.1.2.3", kTcpEstablished, 70001, 49812, 443},
                                 {"0.0.0.0", "0.0.0.0", kTcpListen, 4, 8080, 0}}));

  std::string v6 = fakes::tcp_table_bytes(
      AddressFamily::ipv6,
      {{kTcpSynSent, "2001:db8:0:0:0:0:0:1", 50000, "::ffff:198.51.100.7", 8443, 1234},
       {kTcpCloseWait, "fe80::1:0:0:2", 1, "2001:db8:0:1:0:0:0:0", 65535, 0}});
  // Offsets skip the four-byte count: the local scope id follows the 16 address bytes, and the
  // remote one comes after scope id, port and second address, 16 + 4 + 4 + 16 = 40.
  v6[4 + 16] = '\x05';  // scope ids say nothing
  v6[4 + 40] = '\x06';
  EXPECT_EQ(
      rows_of(v6, AddressFamily::ipv6),
      (std::vector<TcpRow>{{"::ffff:198.51.100.7", "2001:db8::1", kTcpSynSent, 1234, 50000, 8443},
                           {"2001:db8:0:1::", "fe80::1:0:0:2", kTcpCloseWait, 0, 1, 65535}}));
}

TEST(TcpRows, StopsAtTheCountOrAtTheFirstRowThatDoesNotFit) {
  const std::vector<FakeTcpRow> three = {{kTcpEstablished, "10.0.0.1", 1, "10.0.0.2", 2, 11},
                                         {kTcpEstablished, "10.0.0.1", 3, "10.0.0.2", 4, 12},
                                         {kTcpEstablished, "10.0.0.1", 5, "10.0.0.2", 6, 13}};
  std::string full = fakes::tcp_table_bytes(AddressFamily::ipv4, three);
  // Claims 1000 rows over the bytes of three, so a reader that relied on the count alone would run
  // past the end.
  std::string counted_high = fakes::tcp_table_bytes(AddressFamily::ipv4, three, 1000);
  std::string v6 = fakes::tcp_table_bytes(
      AddressFamily::ipv6,
      {{kTcpEstablished, "::1", 1, "::1", 2, 21}, {kTcpEstablished, "::1", 3, "::1", 4, 22}});
  struct Case {
    std::string name;
    std::string table;
    AddressFamily family;
    std::vector<uint32_t> pids;
  };
  // The cuts fall next to row borders: 4 + 24 * 2 + 23 = 75 bytes is one short of the third row's
  // end at 76, and 4 + 56 + 55 = 115 is one short of two IPv6 rows. A partial row is dropped
  // whole, and the rows before it stay.
  const Case cases[] = {
      {"whole", full, AddressFamily::ipv4, {11, 12, 13}},
      {"count below the rows",
       fakes::tcp_table_bytes(AddressFamily::ipv4, three, 2),
       AddressFamily::ipv4,
       {11, 12}},
      {"count above the rows", counted_high, AddressFamily::ipv4, {11, 12, 13}},
      {"cut in the third row", full.substr(0, 4 + 24 * 2 + 23), AddressFamily::ipv4, {11, 12}},
      {"cut one byte into the second row", full.substr(0, 4 + 24 + 1), AddressFamily::ipv4, {11}},
      {"count only", full.substr(0, 4), AddressFamily::ipv4, {}},
      {"shorter than the count", full.substr(0, 3), AddressFamily::ipv4, {}},
      {"empty", "", AddressFamily::ipv4, {}},
      {"zero count",
       fakes::tcp_table_bytes(AddressFamily::ipv4, three, 0),
       AddressFamily::ipv4,
       {}},
      {"IPv6 cut in the second row", v6.substr(0, 4 + 56 + 55), AddressFamily::ipv6, {21}},
  };
  for (const Case& c : cases) {
    std::vector<uint32_t> pids;
    // Each row in a table has its own pid, so the list of pids shows which rows were read and in
    // what order.
    for (const TcpRow& row : rows_of(c.table, c.family)) pids.push_back(row.pid);
    EXPECT_EQ(pids, c.pids) << c.name;
  }
}

TEST(TcpRows, AddressTexts) {
  struct Case {
    std::array<uint8_t, 16> bytes;
    std::string text;
  };
  // In the last case the run of three zero groups wins over the later run of two, and 0x000e
  // prints without leading zeros.
  const Case cases[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1}, "::ffff:10.0.0.1"},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "2001:db8::1"},
      {{}, "::"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
      // The first of two equally long zero runs is shortened; a single zero group is not.
      {{0x20, 0x01, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 1}, "2001::1:0:0:1:1"},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}, "2001:db8:0:1:1:1:1:1"},
      {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0xab, 0xcd, 0, 0x0e, 0, 0, 0, 0}, "fe80::abcd:e:0:0"},
  };
  for (const Case& c : cases) EXPECT_EQ(ipv6_text(c.bytes), c.text) << c.text;

  // The length is given because the first byte is zero and would otherwise end the string at once.
  // The second argument of ipv4_text is a byte offset, so 4 reads the second address.
  std::string table("\x00\x01\x0a\xff\xc0\xa8\x00\x00", 8);
  EXPECT_EQ(ipv4_text(table, 0), "0.1.10.255");
  EXPECT_EQ(ipv4_text(table, 4), "192.168.0.0");
}

}  // namespace
}  // namespace brevant
