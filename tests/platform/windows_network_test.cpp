// The Windows backend's network on the loopback addresses only: the TCP tables in the seam's
// layout with a listening socket of the test's own, numeric resolving, and streams with their
// time-outs.
#include <winsock2.h>
// After winsock2.h.
#include <gtest/gtest.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "platform/platform.h"
#include "platform/under_wine.h"
#include "win/win.h"

namespace brevant {
namespace {

using platform::AddressFamily;

using testing::under_wine;

// The rows and streams under test come from this backend object, while the sockets they are
// checked against are opened by the tests themselves.
platform::Network& network() {
  return *platform::native().network;
}

// A socket of the test, closed at scope end.
class Socket {
 public:
  // Takes over the handle. INVALID_SOCKET is accepted too, so a failed socket or accept call can
  // be wrapped first and checked through get() afterwards.
  explicit Socket(SOCKET socket) : socket_(socket) {}
  ~Socket() {
    if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
  }
  // A copy would close the same handle twice, and by the second close the system may have given
  // that value to another socket.
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  SOCKET get() const { return socket_; }

 private:
  SOCKET socket_;
};

// A socket listening on the loopback address of the family, on a port the system picks.
struct Listener {
  // A constructor cannot use ASSERT_*, so every failure ends up in ok, which a test must check
  // before it uses port. An invalid socket needs no check of its own because bind then fails.
  explicit Listener(AddressFamily family)
      : socket(::socket(family == AddressFamily::ipv4 ? AF_INET : AF_INET6, SOCK_STREAM,
                        IPPROTO_TCP)) {
    // Zeroed, so the port stays 0, which asks bind for a free port. The storage type has room for
    // either family's address.
    sockaddr_storage address{};
    int length = 0;
    if (family == AddressFamily::ipv4) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
      v4->sin_family = AF_INET;
      v4->sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
      length = sizeof *v4;
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
      v6->sin6_family = AF_INET6;
      v6->sin6_addr = in6addr_loopback;
      length = sizeof *v6;
    }
    // The order matters: getsockname can tell the chosen port only after bind, and it overwrites
    // address with it. The first call that fails stops the chain.
    ok = ::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), length) == 0 &&
         ::listen(socket.get(), 4) == 0 &&
         ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0;
    // The address holds the port in network byte order; the tests and the backend's rows use host
    // order.
    port = ::ntohs(family == AddressFamily::ipv4
                       ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                       : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  }
  Socket socket;
  bool ok = false;
  uint16_t port = 0;
};

// Winsock counts its starts, so this pair of calls leaves the backend's own start in force.
// Sockets local to a test body are closed before TearDown runs.
class WindowsNetwork : public ::testing::Test {
 protected:
  // The backend starts the socket library when first used; the test's own sockets need it
  // before that.
  void SetUp() override {
    WSADATA data{};
    ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
  }
  void TearDown() override { ::WSACleanup(); }
};

TEST_F(WindowsNetwork, TcpTablesHoldTheListeningSocketInTheSeamsLayout) {
  struct Case {
    AddressFamily family;
    // An IPv4 row is six 32-bit fields, 24 bytes. An IPv6 row has two 16-byte addresses and six
    // such fields, 56 bytes.
    std::size_t row_size;
    const char* local;
  };
  for (const Case& c :
       {Case{AddressFamily::ipv4, 24, "127.0.0.1"}, Case{AddressFamily::ipv6, 56, "::1"}}) {
    SCOPED_TRACE(c.local);
    // Must stay open while the table is read, or its row would be missing. Each round gets a new
    // listener and so its own port.
    Listener listener(c.family);
    ASSERT_TRUE(listener.ok);
    std::optional<std::string> table = network().tcp_table(c.family);
    ASSERT_TRUE(table.has_value());
    ASSERT_GE(table->size(), 4u);
    uint32_t count = 0;
    // Copied out because the string's bytes are not promised to be aligned for a uint32_t.
    std::memcpy(&count, table->data(), sizeof count);
    // Three IPv4 rows, for example, must give 4 + 3 * 24 = 76 bytes; a cut row or trailing bytes
    // break the equality.
    EXPECT_EQ(table->size(), 4 + count * c.row_size) << "the count, then whole rows";

    std::vector<TcpRow> rows;
    append_tcp_rows(*table, c.family, rows);
    // The machine's other connections are in the table too, so the row is picked by the port the
    // system gave the listener.
    auto row = std::find_if(rows.begin(), rows.end(),
                            [&](const TcpRow& r) { return r.local_port == listener.port; });
    ASSERT_NE(row, rows.end());
    EXPECT_EQ(row->state, 2u);  // listening
    EXPECT_EQ(row->local, c.local);
    EXPECT_EQ(row->remote_port, 0u);
  }
}

TEST_F(WindowsNetwork, TcpTableNamesTheOwningProcess) {
  Listener listener(AddressFamily::ipv4);
  ASSERT_TRUE(listener.ok);
  std::optional<std::string> table = network().tcp_table(AddressFamily::ipv4);
  ASSERT_TRUE(table.has_value());
  std::vector<TcpRow> rows;
  append_tcp_rows(*table, AddressFamily::ipv4, rows);
  auto row = std::find_if(rows.begin(), rows.end(),
                          [&](const TcpRow& r) { return r.local_port == listener.port; });
  ASSERT_NE(row, rows.end());
  // Only a pid of 0 under Wine is excused. Any other wrong pid, or 0 on Windows itself, still
  // reaches the comparison and fails.
  if (row->pid == 0 && under_wine()) {
    GTEST_SKIP() << "Wine 8 gives 0 as the owning pid of most rows (fixed in Wine 9.17)";
  }
  EXPECT_EQ(row->pid, ::GetCurrentProcessId());
}

TEST_F(WindowsNetwork, ResolvesNumericAddressesWithoutAsking) {
  auto v4 = network().resolve("127.0.0.1", 443);
  ASSERT_TRUE(v4) << v4.error();
  // Exactly one address comes back, as the text that went in; the port leaves no trace in the
  // result.
  EXPECT_EQ(*v4, std::vector<std::string>{"127.0.0.1"});
  auto v6 = network().resolve("::1", 443);
  ASSERT_TRUE(v6) << v6.error();
  EXPECT_EQ(*v6, std::vector<std::string>{"::1"});
}

TEST_F(WindowsNetwork, StreamsCarryBytesBothWaysAndTimeOut) {
  for (AddressFamily family : {AddressFamily::ipv4, AddressFamily::ipv6}) {
    Listener listener(family);
    ASSERT_TRUE(listener.ok);
    const std::string address = family == AddressFamily::ipv4 ? "127.0.0.1" : "::1";
    SCOPED_TRACE(address);
    // Succeeds before accept is called, because the system completes the connection in the
    // listener's queue. That lets one thread play both ends.
    auto stream = network().connect(address, listener.port, std::chrono::seconds(10));
    ASSERT_TRUE(stream) << stream.error();
    Socket server(::accept(listener.socket.get(), nullptr, nullptr));
    ASSERT_NE(server.get(), INVALID_SOCKET);

    ASSERT_TRUE((*stream)->write_all("ping"));
    char got[16] = {};
    ASSERT_EQ(::recv(server.get(), got, sizeof got, 0), 4);
    // recv adds no terminator, so the string is built from the known length.
    EXPECT_EQ(std::string(got, 4), "ping");
    ASSERT_EQ(::send(server.get(), "pong", 4, 0), 4);
    auto read = (*stream)->read(got, sizeof got);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(std::string(got, *read), "pong");

    // The peer says nothing: the read ends with an error instead of waiting for ever.
    ASSERT_TRUE((*stream)->set_timeout(std::chrono::milliseconds(50)));
    // The server socket is still open here, which makes this a time-out. A closed peer could give
    // a successful read of 0 bytes, and that would fail this check.
    EXPECT_FALSE((*stream)->read(got, sizeof got));
  }
}

TEST_F(WindowsNetwork, ReadGivesZeroWhenThePeerClosesAndWritingThenFails) {
  Listener listener(AddressFamily::ipv4);
  ASSERT_TRUE(listener.ok);
  auto stream = network().connect("127.0.0.1", listener.port, std::chrono::seconds(10));
  ASSERT_TRUE(stream) << stream.error();
  {
    Socket server(::accept(listener.socket.get(), nullptr, nullptr));
    ASSERT_NE(server.get(), INVALID_SOCKET);
    // Has to be set before the block ends, since the Socket destructor does the closing.
    linger abort_on_close{1, 0};  // closing resets the connection
    ::setsockopt(server.get(), SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&abort_on_close),
                 sizeof abort_on_close);
  }
  char got[16];
  auto read = (*stream)->read(got, sizeof got);
  // A reset may show up as an error or as the end of the stream, and both are accepted. Only
  // received bytes would be wrong.
  EXPECT_TRUE(!read || *read == 0);
  Status written;
  // The system may take the first writes into its buffer before the reset is noticed, so one
  // success proves nothing. The loop stops at the first failure and gives up after 100 * 65536 =
  // 6553600 bytes.
  for (int i = 0; i < 100 && written; ++i) written = (*stream)->write_all(std::string(65536, 'x'));
  EXPECT_FALSE(written) << "writing to a peer that has gone must fail";
}

TEST_F(WindowsNetwork, ConnectFailsOnRefusalAndOnBadAddresses) {
  // Taken from a listener that then goes away, so the number was a usable port a moment ago and a
  // refusal is what connect meets.
  uint16_t closed_port = 0;
  {
    Listener listener(AddressFamily::ipv4);
    ASSERT_TRUE(listener.ok);
    closed_port = listener.port;
  }  // nothing listens there any more
  auto refused = network().connect("127.0.0.1", closed_port, std::chrono::seconds(10));
  EXPECT_FALSE(refused);
  for (const char* bad : {"", "localhost", "127.0.0.256", "1.2.3"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(network().connect(bad, 443, std::chrono::seconds(1)));
  }
}

}  // namespace
}  // namespace brevant
