#include "platform/windows/output_pipe.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>

#include "platform/windows/backend.h"

namespace brevant::platform::windows_backend {
namespace {

constexpr DWORD kPipeBufferSize = 65536;

// The read end, opened for overlapped reading: a read waits on its own completion and on an
// event that `interrupt` raises, so another thread can always end the wait. The event stays
// raised once set, so every later wait ends at once too.
class WindowsOutputPipe final : public OutputPipe {
 public:
  WindowsOutputPipe(Handle pipe, Handle interrupt_event, Handle read_event)
      : pipe_(std::move(pipe)),
        interrupt_event_(std::move(interrupt_event)),
        read_event_(std::move(read_event)) {}

  Result<std::size_t> read(char* buffer, std::size_t size) override {
    if (size == 0) return 0;
    if (interrupted_.load(std::memory_order_acquire)) return read_rest(buffer, size);
    const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(size, kPipeBufferSize));
    OVERLAPPED overlapped{};
    overlapped.hEvent = read_event_.get();
    if (ReadFile(pipe_.get(), buffer, wanted, nullptr, &overlapped)) {
      return finished_read(overlapped);
    }
    const DWORD error = GetLastError();
    if (error == ERROR_BROKEN_PIPE) return 0;
    if (error != ERROR_IO_PENDING) return fail(os_error_text(error));
    const HANDLE waits[2] = {read_event_.get(), interrupt_event_.get()};
    const DWORD woke = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    if (woke != WAIT_OBJECT_0) {
      // Interrupted (or the wait failed): the read must end before its buffer goes away. It
      // may have completed all the same, and then its bytes count.
      CancelIoEx(pipe_.get(), &overlapped);
      DWORD got = 0;
      if (GetOverlappedResult(pipe_.get(), &overlapped, &got, TRUE) && got > 0) return got;
      return read_rest(buffer, size);
    }
    return finished_read(overlapped);
  }

  void interrupt() override {
    interrupted_.store(true, std::memory_order_release);
    SetEvent(interrupt_event_.get());
  }

 private:
  Result<std::size_t> finished_read(OVERLAPPED& overlapped) {
    DWORD got = 0;
    if (GetOverlappedResult(pipe_.get(), &overlapped, &got, TRUE)) return got;
    const DWORD error = GetLastError();
    if (error == ERROR_BROKEN_PIPE) return 0;
    return fail(os_error_text(error));
  }

  // After an interrupt: what the pipe held at that moment, and no more, so a program that
  // keeps writing into it cannot hold the reader either. Those bytes are there, so reading
  // them does not wait.
  Result<std::size_t> read_rest(char* buffer, std::size_t size) {
    if (!rest_) {
      DWORD held = 0;
      rest_ = PeekNamedPipe(pipe_.get(), nullptr, 0, nullptr, &held, nullptr) ? held : 0;
    }
    if (*rest_ == 0) return 0;
    const auto wanted = static_cast<DWORD>(std::min<std::size_t>({size, *rest_, kPipeBufferSize}));
    OVERLAPPED overlapped{};
    overlapped.hEvent = read_event_.get();
    if (!ReadFile(pipe_.get(), buffer, wanted, nullptr, &overlapped)) {
      const DWORD error = GetLastError();
      if (error != ERROR_IO_PENDING) {
        rest_ = 0;
        if (error == ERROR_BROKEN_PIPE) return 0;
        return fail(os_error_text(error));
      }
    }
    DWORD got = 0;
    if (!GetOverlappedResult(pipe_.get(), &overlapped, &got, TRUE)) {
      rest_ = 0;
      return 0;
    }
    *rest_ -= std::min<std::size_t>(got, *rest_);
    return got;
  }

  Handle pipe_;
  Handle interrupt_event_;
  Handle read_event_;
  std::atomic<bool> interrupted_{false};
  std::optional<std::size_t> rest_;  // only the reading thread touches it
};

// A name of the agent's own: its pid, a count and random bytes.
Result<std::wstring> unique_pipe_name() {
  static std::atomic<unsigned long> count{0};
  unsigned char bytes[16];
  if (auto filled = random().fill(bytes, sizeof bytes); !filled) return fail(filled.error());
  std::wstring name = L"\\\\.\\pipe\\brevant-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                      std::to_wstring(count.fetch_add(1)) + L"-";
  constexpr wchar_t kHex[] = L"0123456789abcdef";
  for (unsigned char byte : bytes) {
    name.push_back(kHex[byte >> 4]);
    name.push_back(kHex[byte & 15]);
  }
  return name;
}

Handle manual_reset_event() {
  return Handle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
}

}  // namespace

Result<OutputPipeEnds> create_output_pipe() {
  auto name = unique_pipe_name();
  if (!name) return fail(name.error());
  // One instance only, and it must be the first under the name: nobody else serves this pipe
  // or connects to it before the program's end below does.
  Handle reader(CreateNamedPipeW(
      name->c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
      kPipeBufferSize, kPipeBufferSize, 0, nullptr));
  if (!reader) return fail(last_os_error());
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle writer(CreateFileW(name->c_str(), GENERIC_WRITE, 0, &inheritable, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!writer) return fail(last_os_error());
  Handle interrupt_event = manual_reset_event();
  Handle read_event = manual_reset_event();
  if (!interrupt_event || !read_event) return fail(last_os_error());
  OutputPipeEnds ends;
  ends.reader = std::make_unique<WindowsOutputPipe>(std::move(reader), std::move(interrupt_event),
                                                    std::move(read_event));
  ends.writer = std::move(writer);
  return ends;
}

}  // namespace brevant::platform::windows_backend
