/*
 * Serves connection tables from bytes the test stores per address family, and counts how often
 * they are read. A test lays out rows with `tcp_table_bytes`, hands the result to `set_tcp_table`,
 * and the code under test gets it back through `tcp_table`. One mutex guards both tables and the
 * counter.
 */
#include "fakes/fake_network.h"

#include <algorithm>
#include <stdexcept>

#include "net/net.h"
#include "platform/tcp_table_layout.h"

namespace brevant::fakes {
namespace {

std::array<uint8_t, 16> address_bytes(platform::AddressFamily family, const std::string& text) {
  std::array<uint8_t, 16> bytes{};
  if (family == platform::AddressFamily::ipv4) {
    auto v4 = parse_ipv4(text);
    if (!v4) throw std::invalid_argument("not an IPv4 address: " + text);
    // Only the front of the 16 bytes is written for IPv4; the rest stays zero from the
    // initialisation.
    std::copy(v4->begin(), v4->end(), bytes.begin());
  } else {
    auto v6 = parse_ipv6(text);
    if (!v6) throw std::invalid_argument("not an IPv6 address: " + text);
    bytes = *v6;
  }
  return bytes;
}

}  // namespace

// With two rows and a `count` of 5 the count passed on is 5, while the rows stay two.
std::string tcp_table_bytes(platform::AddressFamily family, const std::vector<FakeTcpRow>& rows,
                            std::optional<uint32_t> count) {
  std::vector<platform::TcpTableRow> table;
  for (const FakeTcpRow& row : rows) {
    table.push_back({row.state, address_bytes(family, row.local), row.local_port,
                     address_bytes(family, row.remote), row.remote_port, row.pid});
  }
  return platform::owner_pid_table(family, table,
                                   count.value_or(static_cast<uint32_t>(rows.size())));
}

void FakeNetwork::set_tcp_table(platform::AddressFamily family, std::optional<std::string> bytes) {
  std::lock_guard<std::mutex> hold(mutex_);
  (family == platform::AddressFamily::ipv4 ? ipv4_ : ipv6_) = std::move(bytes);
}

int FakeNetwork::table_reads() {
  std::lock_guard<std::mutex> hold(mutex_);
  return reads_;
}

std::optional<std::string> FakeNetwork::tcp_table(platform::AddressFamily family) {
  std::lock_guard<std::mutex> hold(mutex_);
  // Counted before the table is looked at, so a read that gives nothing counts too.
  ++reads_;
  return family == platform::AddressFamily::ipv4 ? ipv4_ : ipv6_;
}

}  // namespace brevant::fakes
