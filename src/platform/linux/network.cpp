#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "platform/linux/backend.h"
#include "platform/linux/kernel_numbers.h"
#include "platform/linux/proc_files.h"
#include "platform/linux/proc_net_tcp.h"
#include "platform/linux/sock_diag_tcp.h"
#include "platform/socket_addresses.h"
#include "platform/tcp_table_layout.h"

namespace brevant::platform::linux_backend {
namespace {

// The inode of a descriptor link "socket:[12345]"; nothing for other descriptors.
std::optional<uint64_t> socket_inode(std::string_view target) {
  constexpr std::string_view kHead = "socket:[";
  if (!target.starts_with(kHead) || !target.ends_with(']')) return std::nullopt;
  target = target.substr(kHead.size(), target.size() - kHead.size() - 1);
  uint64_t inode = 0;
  if (!whole_number(target, inode)) return std::nullopt;
  return inode;
}

// Looks through the open descriptors of every process for the wanted socket inodes and fills
// in their owner: the lowest pid holding the socket (a socket inherited by children stays with
// the process that made it, as far as the pids tell). Processes that cannot be looked into
// (gone, or another user's without the right) leave their sockets without an owner.
void find_owners(std::unordered_map<uint64_t, uint32_t>& owners) {
  for_each_pid([&](uint32_t pid) {
    std::string fd_path = "/proc/" + std::to_string(pid) + "/fd";
    DIR* fds = ::opendir(fd_path.c_str());
    if (fds == nullptr) return;
    int fds_fd = ::dirfd(fds);
    while (dirent* fd = ::readdir(fds)) {
      if (fd->d_name[0] == '.') continue;
      char target[64];
      ssize_t n = ::readlinkat(fds_fd, fd->d_name, target, sizeof target);
      if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) continue;
      auto inode = socket_inode(std::string_view(target, static_cast<std::size_t>(n)));
      if (!inode) continue;
      auto wanted = owners.find(*inode);
      if (wanted != owners.end() && (wanted->second == 0 || pid < wanted->second)) {
        wanted->second = pid;
      }
    }
    ::closedir(fds);
  });
}

// The system's table of one family's sockets, each with its owner; nothing for a family that
// could not be read.
std::optional<std::string> owner_table(AddressFamily family,
                                       std::optional<std::vector<ProcTcpLine>>& lines,
                                       const std::unordered_map<uint64_t, uint32_t>& owners) {
  if (!lines) return std::nullopt;
  std::vector<TcpTableRow> rows;
  rows.reserve(lines->size());
  for (ProcTcpLine& line : *lines) {
    auto owner = line.inode == 0 ? owners.end() : owners.find(line.inode);
    line.row.pid = owner == owners.end() ? 0 : owner->second;
    rows.push_back(line.row);
  }
  return owner_pid_table(family, rows, static_cast<uint32_t>(rows.size()));
}

// A read or write that ran into the socket's time-out says so, not "try again".
std::string socket_error_text(int error) {
  return os_error_text(error == EAGAIN || error == EWOULDBLOCK ? ETIMEDOUT : error);
}

Status set_socket_timeouts(int fd, std::chrono::milliseconds timeout) {
  long ms = timeout.count() < 1 ? 1 : static_cast<long>(timeout.count());
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    return fail(last_os_error());
  }
  return {};
}

class LinuxStream final : public Stream {
 public:
  explicit LinuxStream(int fd) : fd_(fd) {}
  ~LinuxStream() override { ::close(fd_); }
  LinuxStream(const LinuxStream&) = delete;
  LinuxStream& operator=(const LinuxStream&) = delete;

  Result<std::size_t> read(char* buffer, std::size_t size) override {
    for (;;) {
      ssize_t n = ::recv(fd_, buffer, size, 0);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return fail(socket_error_text(errno));
    }
  }
  Status write_all(std::string_view bytes) override {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL: a peer that has closed gives EPIPE here instead of SIGPIPE.
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(socket_error_text(errno));
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }
  Status set_timeout(std::chrono::milliseconds timeout) override {
    return set_socket_timeouts(fd_, timeout);
  }
  int native_handle() override { return fd_; }

 private:
  int fd_;
};

// Waits for a non-blocking connect to finish within the time-out.
Status finish_connect(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail(os_error_text(ETIMEDOUT));
    pollfd p{fd, POLLOUT, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return fail(last_os_error());
    if (ready == 0) return fail(os_error_text(ETIMEDOUT));
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return fail(last_os_error());
    if (error != 0) return fail(os_error_text(error));
    return {};
  }
}

Result<std::unique_ptr<Stream>> connect_stream(const std::string& address, uint16_t port,
                                               std::chrono::seconds timeout) {
  sockaddr_storage storage;
  socklen_t length = 0;
  if (!socket_address(address, port, storage, length)) {
    return fail(os_error_text(EINVAL));
  }
  int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(last_os_error());
  auto stream = std::make_unique<LinuxStream>(fd);  // closes the socket on every path out
  if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    if (errno != EINPROGRESS) return fail(last_os_error());
    if (auto done = finish_connect(fd, timeout); !done) return fail(done.error());
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(last_os_error());
  if (auto set = stream->set_timeout(timeout); !set) return fail(set.error());
  return std::unique_ptr<Stream>(std::move(stream));
}

Result<std::vector<std::string>> resolve_host(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc == EAI_SYSTEM) return fail(last_os_error());
  if (rc != 0) return fail(::gai_strerror(rc));
  std::vector<std::string> addresses = address_texts(found);
  ::freeaddrinfo(found);
  return addresses;
}

class LinuxNetwork final : public Network {
 public:
  TcpTables tcp_tables() override {
    // From the kernel's socket monitoring where it answers: both families from one walk of the
    // socket table, where each file walks it whole.
    std::optional<std::vector<ProcTcpLine>> v4, v6;
    if (std::optional<TcpLines> lines = sock_diag_tcp()) {
      v4 = std::move(lines->v4);
      v6 = std::move(lines->v6);
    } else {
      v4 = read_proc_net_tcp(true);
      v6 = read_proc_net_tcp(false);
    }
    std::unordered_map<uint64_t, uint32_t> owners;
    for (const auto* family : {&v4, &v6}) {
      if (!*family) continue;
      for (const ProcTcpLine& line : **family) {
        if (line.inode != 0) owners.emplace(line.inode, 0);
      }
    }
    if (!owners.empty()) find_owners(owners);
    return {owner_table(AddressFamily::ipv4, v4, owners),
            owner_table(AddressFamily::ipv6, v6, owners)};
  }
  std::optional<std::string> tcp_table(AddressFamily family) override {
    TcpTables tables = tcp_tables();
    return family == AddressFamily::ipv4 ? tables.ipv4 : tables.ipv6;
  }
  Result<std::vector<std::string>> resolve(const std::string& host, uint16_t port) override {
    return resolve_host(host, port);
  }
  Result<std::unique_ptr<Stream>> connect(const std::string& address, uint16_t port,
                                          std::chrono::seconds timeout) override {
    return connect_stream(address, port, timeout);
  }
};

}  // namespace

Network& network() {
  static LinuxNetwork* const instance = new LinuxNetwork;
  return *instance;
}

}  // namespace brevant::platform::linux_backend
