#include "platform/linux/sock_diag_tcp.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace brevant::platform::linux_backend {
namespace {

// The kernel's states from established (1) to a connection request not yet accepted (12): those
// /proc/net/tcp lists. Not the sockets only bound (13), which newer kernels give when asked.
constexpr uint32_t kListedStates = ((1u << 13) - 1) & ~1u;

// The most one answer holds: the kernel fills each with about 32 KiB of sockets at most.
constexpr std::size_t kAnswerBytes = 64 * 1024;

// A netlink socket to the kernel's socket monitoring, closed at scope end.
class DiagSocket {
 public:
  DiagSocket() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}
  ~DiagSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  DiagSocket(const DiagSocket&) = delete;
  DiagSocket& operator=(const DiagSocket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Asks for the sockets of both families at once: the older form of the request does so (the
// newer one takes a single family per walk of the table).
bool ask_for_tcp_sockets(int fd) {
  struct {
    nlmsghdr header;
    inet_diag_req body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = TCPDIAG_GETSOCK;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.body.idiag_family = AF_UNSPEC;
  request.body.idiag_states = kListedStates;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  for (;;) {
    ssize_t sent = ::sendto(fd, &request, sizeof request, 0,
                            reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
    if (sent == static_cast<ssize_t>(sizeof request)) return true;
    if (sent < 0 && errno == EINTR) continue;
    return false;
  }
}

// The row of one socket: addresses as the kernel keeps them (network order), ports turned to
// numbers, the kernel's state as the system's table numbers it.
ProcTcpLine line_of(const inet_diag_msg& message) {
  std::size_t address_bytes = message.idiag_family == AF_INET ? 4 : 16;
  ProcTcpLine line;
  std::memcpy(line.row.local.data(), message.id.idiag_src, address_bytes);
  std::memcpy(line.row.remote.data(), message.id.idiag_dst, address_bytes);
  line.row.local_port = ntohs(message.id.idiag_sport);
  line.row.remote_port = ntohs(message.id.idiag_dport);
  line.row.state = table_state(message.idiag_state);
  line.inode = message.idiag_inode;
  return line;
}

enum class Part { more, done, failed };

// Takes the sockets of one answer; `done` at the dump's end.
Part take_answer(const char* bytes, std::size_t size, TcpLines& lines) {
  auto left = static_cast<unsigned>(size);
  for (auto* header = reinterpret_cast<const nlmsghdr*>(bytes); NLMSG_OK(header, left);
       header = NLMSG_NEXT(header, left)) {
    if (header->nlmsg_type == NLMSG_DONE) {
      // The dump's end carries its outcome: an error when the walk could not be finished.
      int error = 0;
      if (header->nlmsg_len >= NLMSG_LENGTH(sizeof error)) {
        std::memcpy(&error, NLMSG_DATA(header), sizeof error);
      }
      return error < 0 ? Part::failed : Part::done;
    }
    if (header->nlmsg_type != TCPDIAG_GETSOCK ||
        header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      return Part::failed;  // NLMSG_ERROR: refused
    }
    inet_diag_msg message;
    std::memcpy(&message, NLMSG_DATA(header), sizeof message);
    if (message.idiag_family == AF_INET) lines.v4.push_back(line_of(message));
    if (message.idiag_family == AF_INET6) lines.v6.push_back(line_of(message));
  }
  return left == 0 ? Part::more : Part::failed;
}

}  // namespace

std::optional<TcpLines> sock_diag_tcp() {
  DiagSocket socket;
  if (socket.fd() < 0 || !ask_for_tcp_sockets(socket.fd())) return std::nullopt;
  TcpLines lines;
  std::vector<nlmsghdr> buffer(kAnswerBytes / sizeof(nlmsghdr));  // aligned for the headers
  for (;;) {
    iovec space{buffer.data(), kAnswerBytes};
    msghdr answer{};
    answer.msg_iov = &space;
    answer.msg_iovlen = 1;
    ssize_t n = ::recvmsg(socket.fd(), &answer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || (answer.msg_flags & MSG_TRUNC) != 0) return std::nullopt;
    Part part = take_answer(reinterpret_cast<const char*>(buffer.data()),
                            static_cast<std::size_t>(n), lines);
    if (part == Part::failed) return std::nullopt;
    if (part == Part::done) return lines;
  }
}

}  // namespace brevant::platform::linux_backend
