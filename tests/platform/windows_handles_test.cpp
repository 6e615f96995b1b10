// No handle the Windows backend opens for itself reaches a program: a child started by anyone
// with "inherit handles" on, which gets every inheritable handle of the agent, gets none of the
// backend's files or connections.
#include <winsock2.h>
// After winsock2.h, which keeps windows.h from bringing the old winsock.h.
#include <gtest/gtest.h>
#include <windows.h>
#include <ws2tcpip.h>

#include <chrono>
#include <future>
#include <string>

#include "platform/platform.h"
#include "platform/windows/backend.h"
#include "platform/windows_test_child.h"
#include "support/temp_folder.h"

namespace brevant {
namespace {

using platform::windows_backend::widen;
using testing::DirectChild;
using testing::kChildFlag;
using testing::own_program;

// A child that inherits every inheritable handle of this process and sleeps until ended.
std::wstring sleeping_child_line() {
  return L"\"" + own_program() + L"\" " + widen(kChildFlag) + L" sleep";
}

// A lock is let go when the last handle of its file is closed: had the child inherited the
// handle, the lock would stay held in the child and could not be taken here again.
TEST(WindowsHandles, AChildKeepsNoFileTheBackendOpened) {
  testing::TempFolder dir;
  const std::string path = dir.file("held.lock");
  platform::FileSystem& files = *platform::native().files;
  auto lock = files.lock_file(path);
  ASSERT_TRUE(lock) << lock.error();
  DirectChild child(sleeping_child_line());
  ASSERT_NE(child.process(), nullptr);
  lock->reset();
  // The lock is taken and let go on the waiting thread; only what went wrong comes back.
  auto again = std::async(std::launch::async, [&]() -> std::string {
    auto taken = files.lock_file(path);
    return taken ? std::string() : taken.error();
  });
  EXPECT_EQ(again.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  TerminateProcess(child.process(), 1);  // lets a lock the child kept go, so the wait ends
  EXPECT_EQ(again.get(), "");
}

// A listener on the loopback address sees the end of a connection the backend made as soon as
// the agent lets it go, though a child that inherits all it can is still running.
TEST(WindowsHandles, AChildKeepsNoConnectionTheBackendMade) {
  WSADATA data;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  int size = sizeof at;
  getsockname(listener, reinterpret_cast<sockaddr*>(&at), &size);
  auto stream = platform::native().network->connect("127.0.0.1", ntohs(at.sin_port),
                                                    std::chrono::seconds(10));
  ASSERT_TRUE(stream) << stream.error();
  SOCKET served = accept(listener, nullptr, nullptr);
  ASSERT_NE(served, INVALID_SOCKET);
  DirectChild child(sleeping_child_line());
  ASSERT_NE(child.process(), nullptr);
  stream->reset();
  DWORD wait = 5000;
  setsockopt(served, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&wait), sizeof wait);
  char byte = 0;
  EXPECT_EQ(recv(served, &byte, 1, 0), 0);  // the end, not a time-out
  closesocket(served);
  closesocket(listener);
  WSACleanup();
}

}  // namespace
}  // namespace brevant
