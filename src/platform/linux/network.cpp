#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "platform/linux/backend.h"
#include "platform/linux/proc_files.h"
#include "platform/linux/proc_net_tcp.h"
#include "platform/tcp_table_layout.h"

namespace brevant::platform::linux_backend {
namespace {

std::optional<std::string> read_whole(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

// The inode of a descriptor link "socket:[12345]"; nothing for other descriptors.
std::optional<uint64_t> socket_inode(std::string_view target) {
  constexpr std::string_view kHead = "socket:[";
  if (!target.starts_with(kHead) || !target.ends_with(']')) return std::nullopt;
  target = target.substr(kHead.size(), target.size() - kHead.size() - 1);
  uint64_t inode = 0;
  auto [end, error] = std::from_chars(target.data(), target.data() + target.size(), inode);
  if (error != std::errc() || end != target.data() + target.size()) return std::nullopt;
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

class LinuxNetwork final : public Network {
 public:
  std::optional<std::string> tcp_table(AddressFamily family) override {
    bool v4 = family == AddressFamily::ipv4;
    std::optional<std::string> text = read_whole(v4 ? "/proc/net/tcp" : "/proc/net/tcp6");
    if (!text) return std::nullopt;
    std::vector<ProcTcpLine> lines;
    std::unordered_map<uint64_t, uint32_t> owners;
    std::string_view rest = *text;
    while (!rest.empty()) {
      std::size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      std::optional<ProcTcpLine> parsed = parse_proc_tcp_line(line, v4 ? 4 : 16);
      if (!parsed) continue;
      if (parsed->inode != 0) owners.emplace(parsed->inode, 0);
      lines.push_back(*parsed);
    }
    if (!owners.empty()) find_owners(owners);
    std::vector<TcpTableRow> rows;
    rows.reserve(lines.size());
    for (ProcTcpLine& line : lines) {
      auto owner = line.inode == 0 ? owners.end() : owners.find(line.inode);
      line.row.pid = owner == owners.end() ? 0 : owner->second;
      rows.push_back(line.row);
    }
    return owner_pid_table(family, rows, static_cast<uint32_t>(rows.size()));
  }
  Result<std::vector<std::string>> resolve(const std::string&, uint16_t) override {
    return fail("name resolution is not available yet");
  }
  Result<std::unique_ptr<Stream>> connect(const std::string&, uint16_t,
                                          std::chrono::seconds) override {
    return fail("connections are not available yet");
  }
};

}  // namespace

Network& network() {
  static LinuxNetwork* const instance = new LinuxNetwork;
  return *instance;
}

}  // namespace brevant::platform::linux_backend
