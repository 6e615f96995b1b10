/*
 * Follows TCP rows into the machine snapshot: which are kept, which count as inbound, and what one
 * collecting run leaves behind. The first tests hand rows straight to kept_connections; the later
 * ones run collect_windows_facts on a fake platform that supplies tables, processes and PowerShell
 * answers. That run fills the snapshot and passes the remote addresses to the facts store, so both
 * are locked and read afterwards.
 */
#include <gtest/gtest.h>

#include "fakes/fake_platform.h"
#include "win/win.h"

namespace brevant {
namespace {

using platform::AddressFamily;

std::vector<uint16_t> local_ports(const std::vector<TcpConnection>& connections) {
  std::vector<uint16_t> ports;
  for (const TcpConnection& connection : connections) ports.push_back(connection.local_port);
  return ports;
}

TEST(KeptConnections, OnlyOpeningAndOpenStatesStay) {
  std::vector<TcpRow> rows;
  // Local port = 1000 + state, so the kept ports name the kept states.
  for (uint32_t state = 0; state <= 13; ++state) {
    // The owner, 100, differs from the agent's process 4242 passed below, so state alone decides.
    // States 3 and 5 to 10 stay; 0 to 2, 4 and 11 to 13 go.
    rows.push_back(
        {"203.0.113.9", "10.0.0.5", state, 100, static_cast<uint16_t>(1000 + state), 443});
  }
  EXPECT_EQ(local_ports(kept_connections(rows, 4242)),
            (std::vector<uint16_t>{1003, 1005, 1006, 1007, 1008, 1009, 1010}));
}

TEST(KeptConnections, InboundMeansTheOwnerListensOnTheLocalPortInEitherFamily) {
  std::vector<TcpRow> rows = {
      // A server listening over IPv6 only; its IPv4 connection on 443 arrived there.
      {"::", "::", kTcpListen, 200, 443, 0},
      {"198.51.100.1", "10.0.0.5", kTcpEstablished, 200, 443, 50123},
      // The same server's own outbound connection.
      {"198.51.100.2", "10.0.0.5", kTcpEstablished, 200, 50999, 443},
      // Process 301 listens on 5000; process 300's connection from local port 5000 is not
      // inbound.
      {"0.0.0.0", "0.0.0.0", kTcpListen, 301, 5000, 0},
      {"198.51.100.3", "10.0.0.5", kTcpEstablished, 300, 5000, 80},
      // The agent's own connection is no subject.
      {"198.51.100.4", "10.0.0.5", kTcpEstablished, 4242, 50001, 443},
  };
  std::vector<TcpConnection> kept = kept_connections(rows, 4242);
  // Owner and local port must both match a listener: 200 with 443 does, 200 with 50999 and 300
  // with 5000 do not.
  EXPECT_EQ(kept, (std::vector<TcpConnection>{
                      {"198.51.100.1", "10.0.0.5", 200, 443, 50123, true},
                      {"198.51.100.2", "10.0.0.5", 200, 50999, 443, false},
                      {"198.51.100.3", "10.0.0.5", 300, 5000, 80, false},
                  }));
  rows.erase(rows.begin());
  // The first erase moved the rest up by one, so index 2 is now the listener of process 301. With
  // both listeners gone, even the connection on 443 is no longer inbound.
  rows.erase(rows.begin() + 2);
  for (const TcpConnection& connection : kept_connections(rows, 4242)) {
    EXPECT_FALSE(connection.inbound) << connection.remote;
  }
}

class CollectFacts : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.processes.add(
        {.pid = 200, .parent = 1, .name = "server.exe", .path = "C:\\s.exe", .start = 7});
    fake.processes.add(
        {.pid = 300, .parent = 1, .name = "client.exe", .path = "C:\\c.exe", .start = 8});
    // Every PowerShell query is answered with nothing; the scripts are recorded.
    fake.programs.respond("powershell.exe", [this](const std::vector<std::string>& words) {
      scripts.push_back(words.back());
      // Looked up at the time of the query, so a test can set it after SetUp and inspect a
      // collecting run midway.
      on_query();
      return fakes::FakeProgram{.output = "[]"};
    });
  }

  fakes::FakePlatform fake;
  FactsStore store;
  PoisonLock<MachineSnapshot> snapshot;
  std::vector<std::string> scripts;
  std::function<void()> on_query = [] {};
};

TEST_F(CollectFacts, ReplacesBothListsWithIpv4RowsFirstThenIpv6) {
  // The inbound verdict for port 443 needs both tables: the connection is in this one, its
  // listener in the IPv6 one.
  fake.network.set_tcp_table(
      AddressFamily::ipv4,
      fakes::tcp_table_bytes(AddressFamily::ipv4,
                             {{kTcpTimeWait, "10.0.0.5", 50100, "203.0.113.1", 443, 0},
                              {kTcpEstablished, "10.0.0.5", 443, "203.0.113.2", 50200, 200},
                              {kTcpEstablished, "10.0.0.5", 50300, "198.51.100.3", 80, 300}}));
  fake.network.set_tcp_table(
      AddressFamily::ipv6,
      fakes::tcp_table_bytes(AddressFamily::ipv6,
                             {{kTcpListen, "::", 443, "::", 0, 200},
                              {kTcpSynSent, "2001:db8::5", 50400, "::ffff:8.8.8.8", 53, 300}}));
  {
    auto held = snapshot.lock();
    held->connections = {{"192.0.2.99", "10.0.0.5", 9, 1, 2, false}};
  }
  // The snapshot stays as it was, and free, while the slow facts are gathered.
  on_query = [this] {
    // A held lock is reported at once here, where lock would wait for the very run that is waiting
    // for this query.
    auto held = snapshot.try_lock();
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ((*held)->connections.size(), 1u);
    EXPECT_TRUE((*held)->processes.empty());
  };
  collect_windows_facts(snapshot, store);

  auto held = snapshot.lock();
  EXPECT_EQ(held->connections,
            (std::vector<TcpConnection>{{"203.0.113.2", "10.0.0.5", 200, 443, 50200, true},
                                        {"198.51.100.3", "10.0.0.5", 300, 50300, 80, false},
                                        {"::ffff:8.8.8.8", "2001:db8::5", 300, 50400, 53, false}}));
  ASSERT_EQ(held->processes.size(), 2u);
  EXPECT_EQ(held->processes[1].path, "C:\\c.exe");
  // The remote addresses reached the facts store: a public one made the DNS query due.
  EXPECT_EQ(scripts.size(), 3u);
  auto facts = store.lock();
  EXPECT_EQ(facts->dns_addresses_seen,
            (std::set<std::string, std::less<>>{"203.0.113.2", "198.51.100.3", "::ffff:8.8.8.8"}));
}

TEST_F(CollectFacts, UnreadableTablesLeaveNoConnections) {
  {
    auto held = snapshot.lock();
    held->connections = {{"192.0.2.99", "10.0.0.5", 9, 1, 2, false}};
  }
  collect_windows_facts(snapshot, store);
  // One read for each family: failing on the first table does not stop the second from being
  // tried.
  EXPECT_EQ(fake.network.table_reads(), 2);
  auto held = snapshot.lock();
  // The old entry goes although nothing replaces it, and the process list is still filled.
  EXPECT_TRUE(held->connections.empty());
  EXPECT_EQ(held->processes.size(), 2u);
}

}  // namespace
}  // namespace brevant
