// A loopback listener that never answers, for tests of what waits on a silent address (Linux).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace brevant::testing {

// A loopback listener that takes no more connections: its queue is full, so the system drops
// every new connection request and a connect hears nothing back.
class FullListener {
 public:
  explicit FullListener(const std::string& address = "127.0.0.1") {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    inet_pton(AF_INET, address.c_str(), &at.sin_addr);
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        listen(listener_, 0) != 0) {
      return;
    }
    socklen_t size = sizeof at;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &size);
    port_ = ntohs(at.sin_port);
    for (int i = 0; i < 16; ++i) {
      int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      connect(client, reinterpret_cast<sockaddr*>(&at), sizeof at);
      pollfd p{client, POLLOUT, 0};
      if (poll(&p, 1, 200) == 0) {
        // Unanswered: the queue is full. This one is given up, so that a connection still
        // waiting for an answer is never the test's own.
        close(client);
        full_ = true;
        return;
      }
      clients_.push_back(client);
    }
  }
  ~FullListener() {
    for (int fd : clients_) close(fd);
    if (listener_ >= 0) close(listener_);
  }
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;

  bool full() const { return full_; }
  // True while some connection to this listener waits for its answer (SYN_SENT in
  // /proc/net/tcp): a client is stuck on it.
  // Waits up to `limit` for someone to wait here.
  bool wait_for_someone(std::chrono::milliseconds limit) const {
    auto give_up = std::chrono::steady_clock::now() + limit;
    while (!someone_waits() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return someone_waits();
  }
  bool someone_waits() const {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      std::size_t colon = remote.find(':');
      if (colon == std::string::npos || state != "02") continue;
      if (std::stoul(remote.substr(colon + 1), nullptr, 16) == port_) return true;
    }
    return false;
  }
  uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
  bool full_ = false;
  std::vector<int> clients_;
};

}  // namespace brevant::testing
