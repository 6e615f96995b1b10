/*
 * Opens real TCP sockets on the loopback addresses and checks that the platform layer reports them
 * with the right addresses, ports, states and owners. The kernel picks the ports, so a test binds
 * first, reads the port back, and then uses it to find its own rows among those of the whole
 * machine. One group of tests goes through the native backend's table text and through the
 * snapshot collector; the last test compares socket monitoring with the proc files. Connecting
 * comes before accepting, and the sockets have to stay open while the tables are read.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <thread>
#include <tuple>

#include "fakes/fake_basics.h"
#include "fakes/fake_programs.h"
#include "platform/linux/proc_net_tcp.h"
#include "platform/linux/sock_diag_tcp.h"
#include "platform/platform.h"
#include "win/win.h"

namespace brevant {
namespace {

using platform::AddressFamily;

// A socket closed at scope end.
class Socket {
 public:
  explicit Socket(int family) : fd_(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  // Takes ownership of a descriptor that already exists, such as the result of accept4, even when
  // it is -1. The unused bool only tells this constructor apart from the one that takes a family,
  // since both start with an int.
  explicit Socket(int fd, bool) : fd_(fd) {}
  ~Socket() { close(); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    // Forgetting the number makes a second close harmless: after an early close() the destructor
    // would otherwise close a descriptor the process may have been given again for something else.
    fd_ = -1;
  }
  // Asks the kernel, because sockets here bind to port 0 or get their port on connecting. It must
  // be called while the descriptor is open; if getsockname fails, the zeroed storage gives port 0.
  uint16_t local_port() const {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    return address.ss_family == AF_INET
               ? ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port)
               : ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  }

 private:
  int fd_;
};

// Port 0 leaves the choice of a free port to the kernel at bind time.
sockaddr_in6 loopback6(uint16_t port) {
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(port);
  address.sin6_addr = in6addr_loopback;
  return address;
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// The port is known only after this succeeds. The backlog lets a connection complete and wait in
// the queue, so one thread can connect first and accept afterwards.
bool listen_on_loopback(Socket& listener) {
  sockaddr_in address = loopback(0);
  return ::bind(listener.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
         ::listen(listener.fd(), 8) == 0;
}

bool connect_to(Socket& client, uint16_t port) {
  sockaddr_in address = loopback(port);
  return ::connect(client.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

std::vector<TcpRow> table_rows(AddressFamily family) {
  std::vector<TcpRow> rows;
  std::optional<std::string> table = platform::native().network->tcp_table(family);
  // An EXPECT, because gtest's ASSERT macros cannot be used in a function that returns a value. A
  // missing table is recorded as a failure and gives no rows.
  EXPECT_TRUE(table.has_value());
  if (table) append_tcp_rows(*table, family, rows);
  return rows;
}

// Returns the first match, which suits a client's port. The listening port is shared by the
// listener and the connections it accepted, so looking for those needs the state or the remote
// port as well.
std::optional<TcpRow> row_with_local_port(const std::vector<TcpRow>& rows, uint16_t port) {
  auto it = std::find_if(rows.begin(), rows.end(),
                         [&](const TcpRow& row) { return row.local_port == port; });
  if (it == rows.end()) return std::nullopt;
  return *it;
}

// A listener on 127.0.0.1, one open connection to it, and one closed by the client first, which
// the client side keeps in time wait.
class LoopbackConnections : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(listen_on_loopback(listener));
    port = listener.local_port();
    ASSERT_TRUE(connect_to(client, port));
    served =
        std::make_unique<Socket>(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC), true);
    ASSERT_GE(served->fd(), 0);

    Socket closing(AF_INET);
    ASSERT_TRUE(connect_to(closing, port));
    Socket closing_served(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC), true);
    // Read before the close, after which there is no descriptor left to ask.
    closed_port = closing.local_port();
    // The side that closes first is the one that ends in time wait, so the client has to go before
    // the served socket.
    closing.close();
    closing_served.close();
    // The last packets of the close are handled by the kernel in its own time, so the table is
    // read again every 10 ms, up to 300 times, or about three seconds of waiting.
    for (int i = 0; i < 300; ++i) {
      auto row = row_with_local_port(table_rows(AddressFamily::ipv4), closed_port);
      if (row && row->state == kTcpTimeWait) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A fatal failure in SetUp keeps gtest from running the test body, which relies on the time
    // wait row.
    FAIL() << "the closed connection never reached time wait";
  }

  const uint32_t own = static_cast<uint32_t>(::getpid());
  Socket listener{AF_INET}, client{AF_INET};
  std::unique_ptr<Socket> served;
  uint16_t port = 0, closed_port = 0;
};

TEST_F(LoopbackConnections, TheBackendShowsEachWithItsOwnerAndState) {
  std::vector<TcpRow> rows = table_rows(AddressFamily::ipv4);
  // The served connection has the same local port as the listener, so the state decides between
  // them.
  auto listening = std::find_if(rows.begin(), rows.end(), [&](const TcpRow& row) {
    return row.local_port == port && row.state == kTcpListen;
  });
  ASSERT_NE(listening, rows.end());
  EXPECT_EQ(*listening, (TcpRow{"0.0.0.0", "127.0.0.1", kTcpListen, own, port, 0}));
  EXPECT_EQ(row_with_local_port(rows, client.local_port()),
            (TcpRow{"127.0.0.1", "127.0.0.1", kTcpEstablished, own, client.local_port(), port}));
  auto served_row = std::find_if(rows.begin(), rows.end(), [&](const TcpRow& row) {
    return row.local_port == port && row.remote_port == client.local_port();
  });
  ASSERT_NE(served_row, rows.end());
  EXPECT_EQ(*served_row,
            (TcpRow{"127.0.0.1", "127.0.0.1", kTcpEstablished, own, port, client.local_port()}));
  // No process holds a connection in time wait.
  EXPECT_EQ(row_with_local_port(rows, closed_port),
            (TcpRow{"127.0.0.1", "127.0.0.1", kTcpTimeWait, 0, closed_port, port}));
}

TEST_F(LoopbackConnections, TheSnapshotKeepsTheOpenOnesAndMarksTheServedOneInbound) {
  // The real machine, but the agent is some other process and PowerShell is not there.
  fakes::FakeSystem system;
  // 4294967280 lies above the highest pid Linux can give, so this test process cannot be taken for
  // the agent.
  system.pid = 0xFFFFFFF0u;
  fakes::FakePrograms programs;
  // A copy of the native platform in which two pointers are replaced; the network part stays real.
  // The fakes are declared before the scope and so outlive it.
  platform::Platform mixed = platform::native();
  mixed.system = &system;
  mixed.programs = &programs;
  platform::ScopedPlatform scope(mixed);

  PoisonLock<MachineSnapshot> snapshot;
  FactsStore store;
  collect_windows_facts(snapshot, store);
  auto held = snapshot.lock();
  std::vector<TcpConnection> ours;
  for (const TcpConnection& connection : held->connections) {
    // The server's side of the closed connection may linger a moment without an owner.
    bool owned = connection.pid == own &&
                 (connection.local_port == port || connection.local_port == client.local_port());
    // The closed port is matched without looking at the owner, since a time wait row has pid 0.
    // The listener's row would pass the first condition, so the two expected entries also prove
    // that the snapshot leaves out both listeners and time wait.
    if (owned || connection.local_port == closed_port) {
      ours.push_back(connection);
    }
  }
  // The client's port may be above or below the listening one, so both lists are sorted before
  // they are compared.
  std::sort(ours.begin(), ours.end(), [](const TcpConnection& a, const TcpConnection& b) {
    return a.local_port < b.local_port;
  });
  // The last field marks an inbound connection. With a listener on 40000 and a client on 50000,
  // the row from 50000 to 40000 is false and the row from 40000 to 50000 is true.
  std::vector<TcpConnection> expected = {
      {"127.0.0.1", "127.0.0.1", own, client.local_port(), port, false},
      {"127.0.0.1", "127.0.0.1", own, port, client.local_port(), true},
  };
  std::sort(expected.begin(), expected.end(), [](const TcpConnection& a, const TcpConnection& b) {
    return a.local_port < b.local_port;
  });
  EXPECT_EQ(ours, expected);
  EXPECT_TRUE(std::any_of(held->processes.begin(), held->processes.end(),
                          [&](const ProcessEntry& entry) { return entry.pid == own; }));
}

TEST(LinuxTcpTable, AnIpv4ClientOfADualStackListenerShowsInTheIpv6TableAsMapped) {
  Socket listener(AF_INET6);
  if (listener.fd() < 0) GTEST_SKIP() << "this machine has no IPv6";
  // Must be turned off before bind: a socket limited to IPv6 cannot bind to an IPv4-mapped
  // address, and the system's default may be either.
  int off = 0;
  ::setsockopt(listener.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  ASSERT_EQ(inet_pton(AF_INET6, "::ffff:127.0.0.1", &address.sin6_addr), 1);
  ASSERT_EQ(::bind(listener.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.fd(), 4), 0);
  uint16_t port = listener.local_port();
  Socket client(AF_INET);
  ASSERT_TRUE(connect_to(client, port));
  Socket served(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC), true);
  ASSERT_GE(served.fd(), 0);

  std::vector<TcpRow> rows = table_rows(AddressFamily::ipv6);
  // The listener is in this table under the same port, so the state is needed to pick the served
  // side. The client itself is an IPv4 socket and is not looked for here.
  auto served_row = std::find_if(rows.begin(), rows.end(), [&](const TcpRow& row) {
    return row.local_port == port && row.state == kTcpEstablished;
  });
  ASSERT_NE(served_row, rows.end());
  EXPECT_EQ(*served_row, (TcpRow{"::ffff:127.0.0.1", "::ffff:127.0.0.1", kTcpEstablished,
                                 static_cast<uint32_t>(::getpid()), port, client.local_port()}));
}

using platform::linux_backend::ProcTcpLine;

// The sockets of a case, kept open while the tables are read, and the ports that mark its rows.
struct OpenSockets {
  // Held by pointer so that the references handed out by add and accept_on stay valid when the
  // vector grows.
  std::vector<std::unique_ptr<Socket>> sockets;
  std::set<uint16_t> ports;

  Socket& add(int family) {
    sockets.push_back(std::make_unique<Socket>(family));
    return *sockets.back();
  }
  // A failed accept still adds a Socket, with descriptor -1, so callers check fd().
  Socket& accept_on(Socket& listener) {
    sockets.push_back(
        std::make_unique<Socket>(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC), true));
    return *sockets.back();
  }
};

template <class Address>
bool bind_to(Socket& socket, const Address& address) {
  // The length comes from the concrete address type, which differs between IPv4 and IPv6.
  return ::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}
template <class Address>
bool connect_on(Socket& socket, const Address& address) {
  return ::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

using Key = std::tuple<uint32_t, std::array<uint8_t, 16>, uint16_t, std::array<uint8_t, 16>,
                       uint16_t, uint32_t, uint64_t>;

// The rows of the case's sockets, in one order, every field but the owner (found later).
std::vector<Key> rows_of(const std::optional<std::vector<ProcTcpLine>>& lines,
                         const std::set<uint16_t>& ports) {
  std::vector<Key> keys;
  // A reading that failed counts as no rows.
  if (!lines) return keys;
  for (const ProcTcpLine& line : *lines) {
    const platform::TcpTableRow& row = line.row;
    // Either end may match, so the listener's port is enough to mark a case. A client on 50000
    // connected to 40000 is found by its remote port.
    if (!ports.contains(row.local_port) && !ports.contains(row.remote_port)) continue;
    keys.emplace_back(row.state, row.local, row.local_port, row.remote, row.remote_port, row.pid,
                      line.inode);
  }
  // The two sources may list sockets in different orders; sorting keeps duplicates, so a row given
  // twice still shows as a difference.
  std::sort(keys.begin(), keys.end());
  return keys;
}

// An IPv6 listener that takes IPv4 (on 127.0.0.1, mapped), an IPv4 client connected to it and
// the served side, which the kernel keeps as an IPv6 socket with IPv4-mapped addresses.
bool dual_stack_client(OpenSockets& open) {
  Socket& listener = open.add(AF_INET6);
  int off = 0;
  ::setsockopt(listener.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 mapped = loopback6(0);
  if (inet_pton(AF_INET6, "::ffff:127.0.0.1", &mapped.sin6_addr) != 1 ||
      !bind_to(listener, mapped) || ::listen(listener.fd(), 8) != 0) {
    return false;
  }
  open.ports.insert(listener.local_port());
  // The order matters: accept4 would block if no connection were waiting, and it is not reached
  // when connecting fails.
  return connect_to(open.add(AF_INET), listener.local_port()) && open.accept_on(listener).fd() >= 0;
}

// A socket bound to a loopback port that neither listens nor connects.
template <int Family>
bool bound_only(OpenSockets& open) {
  Socket& bound = open.add(Family);
  // Both branches compile for either family because bind_to accepts both address types.
  bool bound_to_port =
      Family == AF_INET ? bind_to(bound, loopback(0)) : bind_to(bound, loopback6(0));
  if (!bound_to_port) return false;
  open.ports.insert(bound.local_port());
  return true;
}

// The kernel's socket monitoring gives the very rows /proc/net/tcp and tcp6 print, for each kind
// of socket: listening, connected both ways, in time wait, IPv6, IPv4-mapped, and a socket only
// bound, which neither lists.
TEST(LinuxTcpTable, SockDiagGivesTheRowsOfTheProcFiles) {
  struct Case {
    const char* label;
    bool v4;           // which table
    int family;        // of the sockets made
    // Listener, client and served side make 3. After a client's close the served side is gone,
    // leaving the listener and the time wait row, 2. The dual-stack case splits its three sockets:
    // 2 in the IPv6 table and the client alone in the IPv4 one.
    std::size_t rows;  // the case's rows in that table
    std::function<bool(OpenSockets&)> open;
  };
  const Case cases[] = {
      {"IPv4 listening and connected", true, AF_INET, 3,
       [](OpenSockets& open) {
         Socket& listener = open.add(AF_INET);
         if (!listen_on_loopback(listener)) return false;
         open.ports.insert(listener.local_port());
         return connect_to(open.add(AF_INET), listener.local_port()) &&
                open.accept_on(listener).fd() >= 0;
       }},
      {"IPv4 closed by the client: time wait", true, AF_INET, 2,
       [](OpenSockets& open) {
         Socket& listener = open.add(AF_INET);
         if (!listen_on_loopback(listener)) return false;
         open.ports.insert(listener.local_port());
         // Local, not added to the case, because both ends are meant to be closed before the
         // tables are read. The explicit closes below set the order; leaving it to scope end would
         // close the served side first.
         Socket closing(AF_INET);
         if (!connect_to(closing, listener.local_port())) return false;
         Socket served(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC), true);
         closing.close();
         served.close();
         return true;
       }},
      {"IPv6 listening and connected", false, AF_INET6, 3,
       [](OpenSockets& open) {
         Socket& listener = open.add(AF_INET6);
         if (!bind_to(listener, loopback6(0)) || ::listen(listener.fd(), 8) != 0) return false;
         open.ports.insert(listener.local_port());
         return connect_on(open.add(AF_INET6), loopback6(listener.local_port())) &&
                open.accept_on(listener).fd() >= 0;
       }},
      {"an IPv4 client of a dual-stack listener, in the IPv6 table", false, AF_INET6, 2,
       dual_stack_client},
      {"the same client, in the IPv4 table", true, AF_INET, 1, dual_stack_client},
      {"IPv4 bound only", true, AF_INET, 0, bound_only<AF_INET>},
      {"IPv6 bound only", false, AF_INET6, 0, bound_only<AF_INET6>},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Skipping ends the whole test, so the cases after the first one that needs IPv6 do not run
    // either.
    if (Socket probe(c.family); probe.fd() < 0) GTEST_SKIP() << "this machine has no IPv6";
    OpenSockets open;
    ASSERT_TRUE(c.open(open));
    // Sockets that are closing settle within moments; both readings are taken once they have.
    std::vector<Key> from_diag, from_proc;
    // The two sources are read one after the other, and a socket may change state in between. A
    // mismatch therefore leads to another try, and the checks after the loop judge the last pair
    // read.
    for (int i = 0; i < 300; ++i) {
      auto both = platform::linux_backend::sock_diag_tcp();
      from_diag =
          rows_of(both ? std::optional(c.v4 ? both->v4 : both->v6) : std::nullopt, open.ports);
      from_proc = rows_of(platform::linux_backend::read_proc_net_tcp(c.v4), open.ports);
      if (from_diag.size() == c.rows && from_diag == from_proc) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(from_diag.size(), c.rows);
    EXPECT_EQ(from_diag, from_proc);
  }
}

}  // namespace
}  // namespace brevant
