// The holder process runs no code of the agent's beyond its own loop: it is forked from a process
// with many threads, so it makes system calls only (no allocation, no lock).
#include "platform/linux/holder_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>

namespace brevant::platform::linux_backend {
namespace {

// The most held processes the holder stops again at the agent's end; more are held all the same
// while the agent runs.
constexpr std::size_t kMaxHolderEntries = 4096;
// The descriptor the holder reads its messages from.
constexpr int kHolderSocket = 3;

constexpr uint32_t kAdd = 1;
constexpr uint32_t kRemove = 2;
// The agent's orderly end of the holder. Its socket's end alone would not do: a copy of the agent
// made by a fork that has not executed (another thread's, at any moment) keeps that end open.
constexpr uint32_t kEnd = 3;

struct Message {
  uint32_t op = 0;
  uint32_t pid = 0;
  uint64_t start = 0;
};

struct Entry {
  uint32_t pid;
  uint64_t start;
  int pidfd;  // 0: free (0 is /dev/null in the holder)
};

// Its own at fork: untouched by the agent, so all zero.
Entry entries[kMaxHolderEntries];

int receive(Message& message) {
  char control[CMSG_SPACE(sizeof(int))];
  iovec part{&message, sizeof message};
  msghdr header{};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = sizeof control;
  ssize_t got;
  do {
    got = ::recvmsg(kHolderSocket, &header, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof message)) return got == 0 ? -1 : -2;
  cmsghdr* passed = CMSG_FIRSTHDR(&header);
  if (passed == nullptr || passed->cmsg_type != SCM_RIGHTS) return 0;
  int fd;
  std::memcpy(&fd, CMSG_DATA(passed), sizeof fd);
  return fd;
}

void keep(const Message& message, int pidfd) {
  for (Entry& entry : entries) {
    if (entry.pidfd == 0) {
      entry = Entry{message.pid, message.start, pidfd};
      return;
    }
  }
  ::close(pidfd);
}

void drop(const Message& message) {
  for (Entry& entry : entries) {
    if (entry.pidfd != 0 && entry.pid == message.pid && entry.start == message.start) {
      ::close(entry.pidfd);
      entry.pidfd = 0;
    }
  }
}

[[noreturn]] void holder_body(int socket) {
  ::prctl(PR_SET_NAME, "brevant-holder");
  // Apart from the terminal's process group: a Ctrl-C meant for the agent leaves it running.
  ::setpgid(0, 0);
  for (int signal : {SIGINT, SIGHUP, SIGQUIT, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU}) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(signal, &ignore, nullptr);
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (socket != kHolderSocket) {
    ::dup2(socket, kHolderSocket);
    ::close(socket);
  }
  ::syscall(SYS_close_range, kHolderSocket + 1, ~0u, 0);
  int null = ::open("/dev/null", O_RDWR);
  for (int standard = 0; standard < 3; ++standard) {
    if (null != standard) ::dup2(null, standard);
  }
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  for (;;) {
    Message message;
    int fd = receive(message);
    if (fd < 0) break;  // the agent has ended (or its end can no longer be read)
    if (message.op == kEnd) break;
    if (message.op == kAdd && fd > 0) {
      keep(message, fd);
    } else {
      if (fd > 0) ::close(fd);
      if (message.op == kRemove) drop(message);
    }
  }
  for (const Entry& entry : entries) {
    if (entry.pidfd != 0) ::syscall(SYS_pidfd_send_signal, entry.pidfd, SIGSTOP, nullptr, 0u);
  }
  ::_exit(0);
}

}  // namespace

bool HolderProcess::running() {
  if (child_ <= 0) return false;
  int status = 0;
  pid_t got = ::waitpid(child_, &status, WNOHANG);
  if (got == 0) return true;
  child_ = 0;
  ::close(socket_);
  socket_ = -1;
  return false;
}

bool HolderProcess::start() {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return false;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(ends[0]);
    holder_body(ends[1]);
  }
  ::close(ends[1]);
  if (child < 0) {
    ::close(ends[0]);
    return false;
  }
  child_ = child;
  socket_ = ends[0];
  return true;
}

void HolderProcess::stop() {
  if (child_ <= 0) return;
  send(kEnd, 0, 0, -1);
  ::close(socket_);
  socket_ = -1;
  int status = 0;
  while (::waitpid(child_, &status, 0) < 0 && errno == EINTR) {
  }
  child_ = 0;
}

void HolderProcess::add(uint32_t pid, uint64_t start, int pidfd) { send(kAdd, pid, start, pidfd); }

void HolderProcess::remove(uint32_t pid, uint64_t start) { send(kRemove, pid, start, -1); }

void HolderProcess::send(uint32_t op, uint32_t pid, uint64_t start, int pidfd) {
  if (socket_ < 0) return;
  Message message{op, pid, start};
  iovec part{&message, sizeof message};
  msghdr header{};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  char control[CMSG_SPACE(sizeof(int))] = {};
  if (pidfd >= 0) {
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    cmsghdr* passed = CMSG_FIRSTHDR(&header);
    passed->cmsg_level = SOL_SOCKET;
    passed->cmsg_type = SCM_RIGHTS;
    passed->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(passed), &pidfd, sizeof pidfd);
  }
  ssize_t sent;
  do {
    sent = ::sendmsg(socket_, &header, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
}

}  // namespace brevant::platform::linux_backend
