// The holder: a small process apart from the agent that keeps a pidfd of every process the agent
// holds paused, and stops each of them again once the agent has ended, however it ended (its
// hold as tracer ends with it, and a SIGCONT sent meanwhile would let them run).
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace brevant::platform::linux_backend {

class HolderProcess {
 public:
  // Whether the holder runs; false before the first `start` and once it has ended.
  bool running();
  // Starts a holder (the one before has ended); false when it cannot be started.
  bool start();
  // Ends the holder (it stops again whatever it still keeps) and waits for it.
  void stop();
  // Hands the holder a pidfd of a held process (a copy: the caller keeps its own), and takes it
  // back once the process is let go.
  void add(uint32_t pid, uint64_t start, int pidfd);
  void remove(uint32_t pid, uint64_t start);

 private:
  void send(uint32_t op, uint32_t pid, uint64_t start, int pidfd);

  pid_t child_ = 0;
  int socket_ = -1;  // the agent's end
};

}  // namespace brevant::platform::linux_backend
