/*
 * Opens TCP connections within a time limit, resolves host names and takes snapshots of the
 * system's table of TCP connections and their owning processes. network() builds the one instance,
 * whose constructor starts Winsock; a failed start is kept as text and handed back by resolve and
 * connect, while tcp_table does not look at it. connect_stream puts a new socket into a
 * WindowsStream at once, connects it without blocking, then makes it blocking again with time-outs
 * for sending and receiving.
 */
#include <winsock2.h>
// After winsock2.h, which keeps windows.h from bringing the old winsock.h.
#include <windows.h>
#include <ws2tcpip.h>
// After windows.h, whose types it uses.
#include <iphlpapi.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/socket_addresses.h"
#include "platform/windows/backend.h"

namespace brevant::platform::windows_backend {
namespace {

// The table may grow between asking its size and reading it: asked again this many times.
constexpr int kTableAttempts = 5;

// Winsock codes share the system's error numbering, so the common text function serves them too.
std::string socket_error_text(int error) {
  return os_error_text(static_cast<unsigned long>(error));
}

// Call this straight after the failing call: another socket call may replace the thread's last
// error.
std::unexpected<std::string> socket_failure() {
  return fail(socket_error_text(::WSAGetLastError()));
}

Status set_socket_timeouts(SOCKET socket, std::chrono::milliseconds timeout) {
  // Winsock takes 0 as "wait for ever", so a time-out of zero or less becomes 1 ms.
  DWORD ms = timeout.count() < 1 ? 1 : static_cast<DWORD>(timeout.count());
  const char* value = reinterpret_cast<const char*>(&ms);
  if (::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, value, sizeof ms) != 0 ||
      ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, value, sizeof ms) != 0) {
    return socket_failure();
  }
  return {};
}

// Owns its socket and closes it on destruction. It cannot be copied, as two owners would close the
// same handle twice.
class WindowsStream final : public Stream {
 public:
  explicit WindowsStream(SOCKET socket) : socket_(socket) {}
  ~WindowsStream() override { ::closesocket(socket_); }
  WindowsStream(const WindowsStream&) = delete;
  WindowsStream& operator=(const WindowsStream&) = delete;

  Result<std::size_t> read(char* buffer, std::size_t size) override {
    // recv takes its length as an int, so one call asks for at most 1 GiB. The caller may get
    // fewer bytes than it asked for, and 0 once the peer has closed its side.
    int want = static_cast<int>(std::min<std::size_t>(size, 1 << 30));
    int got = ::recv(socket_, buffer, want, 0);
    if (got == SOCKET_ERROR) return socket_failure();
    return static_cast<std::size_t>(got);
  }
  Status write_all(std::string_view bytes) override {
    // send may accept only part of the data: if it takes 4 of 10 bytes, the next round starts at
    // the fifth. A failure can therefore come after some bytes have already gone out.
    while (!bytes.empty()) {
      int want = static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 30));
      int sent = ::send(socket_, bytes.data(), want, 0);
      if (sent == SOCKET_ERROR) return socket_failure();
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return {};
  }
  Status set_timeout(std::chrono::milliseconds timeout) override {
    return set_socket_timeouts(socket_, timeout);
  }
  // Socket handles are small numbers that fit an int, as OpenSSL's own socket calls assume.
  int native_handle() override { return static_cast<int>(socket_); }

 private:
  SOCKET socket_;
};

Status set_blocking(SOCKET socket, bool blocking) {
  u_long non_blocking = blocking ? 0 : 1;
  if (::ioctlsocket(socket, FIONBIO, &non_blocking) != 0) return socket_failure();
  return {};
}

// Waits for a non-blocking connect to finish within the time-out. A failed connect shows in
// the exception set, where the socket's own error tells why.
Status finish_connect(SOCKET socket, std::chrono::milliseconds timeout) {
  fd_set writable;
  fd_set failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(socket, &writable);
  FD_SET(socket, &failed);
  timeval wait{};
  // Splits the time-out into whole seconds and the rest in microseconds: 2500 ms gives 2 and
  // 500000.
  wait.tv_sec = static_cast<long>(timeout.count() / 1000);
  wait.tv_usec = static_cast<long>((timeout.count() % 1000) * 1000);
  // Winsock ignores the first argument. The result is 0 when neither set became ready in time.
  int ready = ::select(0, nullptr, &writable, &failed, &wait);
  if (ready == SOCKET_ERROR) return socket_failure();
  if (ready == 0) return fail(socket_error_text(WSAETIMEDOUT));
  int error = 0;
  int size = sizeof error;
  if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) != 0) {
    return socket_failure();
  }
  if (error != 0) return fail(socket_error_text(error));
  // Reached when the exception set reports a failure but the socket's own error reads 0; without
  // this the failed connect would pass as a success.
  if (FD_ISSET(socket, &failed)) return fail(socket_error_text(WSAECONNREFUSED));
  return {};
}

Result<std::unique_ptr<Stream>> connect_stream(const std::string& address, uint16_t port,
                                               std::chrono::seconds timeout) {
  sockaddr_storage storage;
  int length = 0;
  if (!socket_address(address, port, storage, length)) {
    return fail(socket_error_text(WSAEINVAL));
  }
  // Not inherited: a program this one starts must not keep the connection open.
  SOCKET socket = ::WSASocketW(storage.ss_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                               WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (socket == INVALID_SOCKET) return socket_failure();
  auto stream = std::make_unique<WindowsStream>(socket);  // closes the socket on every path out
  if (auto set = set_blocking(socket, false); !set) return fail(set.error());
  // A connect that completes at once skips the wait. Otherwise WSAEWOULDBLOCK only means that it
  // is under way, and any other code is a real failure.
  if (::connect(socket, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    if (::WSAGetLastError() != WSAEWOULDBLOCK) return socket_failure();
    if (auto done = finish_connect(socket, timeout); !done) return fail(done.error());
  }
  // The stream's reads and writes rely on blocking calls, and the time-outs set next act only on
  // those.
  if (auto set = set_blocking(socket, true); !set) return fail(set.error());
  if (auto set = stream->set_timeout(timeout); !set) return fail(set.error());
  return std::unique_ptr<Stream>(std::move(stream));
}

Result<std::vector<std::string>> resolve_host(const std::string& host, uint16_t port) {
  ADDRINFOW hints{};
  // Asks for IPv4 and IPv6 addresses alike; naming the stream type keeps an address from being
  // listed once per socket type.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOW* found = nullptr;
  std::wstring service = std::to_wstring(port);
  int rc = ::GetAddrInfoW(widen(host).c_str(), service.c_str(), &hints, &found);
  if (rc != 0) return fail(socket_error_text(rc));
  std::vector<std::string> addresses = address_texts(found);
  ::FreeAddrInfoW(found);
  return addresses;
}

// tcp_table hands out the rows as raw bytes, so whoever parses them depends on these exact sizes.
static_assert(sizeof(MIB_TCPROW_OWNER_PID) == 24 && sizeof(MIB_TCP6ROW_OWNER_PID) == 56,
              "the rows the seam promises");

// The system's owner-pid table, cut to its count and rows.
std::optional<std::string> owner_pid_table(ULONG family, std::size_t row_size) {
  std::vector<unsigned char> buffer;
  DWORD size = 0;
  // The first round has no buffer and only learns the size, which leaves four rounds for reading.
  // If the table outgrows the buffer each time, the result is nothing.
  for (int attempt = 0; attempt < kTableAttempts; ++attempt) {
    DWORD error = ::GetExtendedTcpTable(buffer.empty() ? nullptr : buffer.data(), &size, FALSE,
                                        family, TCP_TABLE_OWNER_PID_ALL, 0);
    if (error == ERROR_INSUFFICIENT_BUFFER) {
      buffer.resize(size);
      continue;
    }
    if (error != NO_ERROR) return std::nullopt;
    if (buffer.size() < sizeof(DWORD)) return std::nullopt;
    DWORD count = 0;
    std::memcpy(&count, buffer.data(), sizeof count);
    // The row count comes first, then the rows: three IPv4 rows take 4 + 3 * 24 = 76 bytes. The
    // buffer may be larger, and what lies beyond the rows is dropped.
    std::size_t used = sizeof(DWORD) + static_cast<std::size_t>(count) * row_size;
    // A count that claims more rows than the buffer holds is refused, as the copy below would read
    // past its end.
    if (used > buffer.size()) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(buffer.data()), used);
  }
  return std::nullopt;
}

class WindowsNetwork final : public Network {
 public:
  WindowsNetwork() {
    WSADATA data{};
    int rc = ::WSAStartup(MAKEWORD(2, 2), &data);
    if (rc != 0) startup_error_ = socket_error_text(rc);
  }

  std::optional<std::string> tcp_table(AddressFamily family) override {
    if (family == AddressFamily::ipv4) {
      return owner_pid_table(AF_INET, sizeof(MIB_TCPROW_OWNER_PID));
    }
    return owner_pid_table(AF_INET6, sizeof(MIB_TCP6ROW_OWNER_PID));
  }
  Result<std::vector<std::string>> resolve(const std::string& host, uint16_t port) override {
    if (!startup_error_.empty()) return fail(startup_error_);
    return resolve_host(host, port);
  }
  Result<std::unique_ptr<Stream>> connect(const std::string& address, uint16_t port,
                                          std::chrono::seconds timeout) override {
    if (!startup_error_.empty()) return fail(startup_error_);
    return connect_stream(address, port, timeout);
  }

 private:
  std::string startup_error_;  // why the socket library could not be started, if it could not
};

}  // namespace

Network& network() {
  // Constructed once, on first use: the socket library is started then and never stopped.
  static WindowsNetwork* const instance = new WindowsNetwork;
  return *instance;
}

}  // namespace brevant::platform::windows_backend
