// This test program, started again as a child that plays a part the Windows backend tests need.
// The parts are played by windows_programs_test.cpp, before any test runs.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace brevant::testing {

// The word that makes this test program a child instead of running tests.
inline constexpr const char* kChildFlag = "--windows-test-child";

inline std::wstring own_program() {
  std::wstring path(32768, L'\0');
  DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(length);
  return path;
}

// The words that start this program as a child in `mode`, for the backend's `Programs`.
inline std::vector<std::string> child_words(const std::string& own_path, std::string mode,
                                            std::vector<std::string> more = {}) {
  std::vector<std::string> words = {own_path, kChildFlag, std::move(mode)};
  words.insert(words.end(), more.begin(), more.end());
  return words;
}

// A child started directly with CreateProcessW (not through the backend under test), ended
// at scope end. The command line is given whole.
class DirectChild {
 public:
  explicit DirectChild(const std::wstring& command_line) : line_(command_line) {
    // Every standard stream on the null device: where a parent gives none, Wine hands the child
    // its own Unix ones, and a child holding CTest's output would hold the test open. No console
    // either: Wine starts a console host for a console of its own, the host takes this program's
    // Unix descriptors, and it can outlive a child ended early and so hold CTest's output too.
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE null_device =
        CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &inheritable, OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = startup.hStdOutput = startup.hStdError = null_device;
    PROCESS_INFORMATION started{};
    std::wstring writable = command_line;
    const BOOL created =
        CreateProcessW(own_program().c_str(), writable.data(), nullptr, nullptr, TRUE,
                       DETACHED_PROCESS, nullptr, nullptr, &startup, &started);
    CloseHandle(null_device);
    if (created) {
      process_ = started.hProcess;
      thread_ = started.hThread;
      pid_ = started.dwProcessId;
    }
  }
  ~DirectChild() {
    if (process_ == nullptr) return;
    TerminateProcess(process_, 1);
    WaitForSingleObject(process_, 10000);
    CloseHandle(thread_);
    CloseHandle(process_);
  }
  DirectChild(const DirectChild&) = delete;
  DirectChild& operator=(const DirectChild&) = delete;

  uint32_t pid() const { return pid_; }
  HANDLE process() const { return process_; }
  HANDLE thread() const { return thread_; }
  const std::wstring& line() const { return line_; }
  uint64_t start() const {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!GetProcessTimes(process_, &created, &exited, &kernel, &user)) return 0;
    return (static_cast<uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
  }
  // The suspend count of its main thread, read by suspending it once more and undoing that.
  DWORD suspend_count() const {
    DWORD previous = SuspendThread(thread_);
    ResumeThread(thread_);
    return previous;
  }
  bool ends_within(DWORD milliseconds) const {
    return WaitForSingleObject(process_, milliseconds) == WAIT_OBJECT_0;
  }
  DWORD exit_code() const {
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    return code;
  }

 private:
  std::wstring line_;
  HANDLE process_ = nullptr;
  HANDLE thread_ = nullptr;
  uint32_t pid_ = 0;
};

}  // namespace brevant::testing
