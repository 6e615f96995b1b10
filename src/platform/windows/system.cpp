#include <windows.h>
// windows.h first: io.h and fcntl.h of the C runtime come after it.
#include <fcntl.h>
#include <io.h>

#include <atomic>

#include "platform/windows/backend.h"

namespace brevant::platform::windows_backend {
namespace {

std::atomic<void (*)()> stop_handler{nullptr};

// Runs on a thread of its own that the system starts for the event.
BOOL WINAPI on_console_event(DWORD event) {
  void (*handler)() = stop_handler.load();
  if (handler == nullptr) return FALSE;
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      handler();
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The system ends the process as soon as this returns: waiting here gives the agent the
      // few seconds the system allows to stop on its own. Its exit ends this thread too.
      handler();
      Sleep(20000);
      return TRUE;
    default:
      return FALSE;
  }
}

bool token_is_elevated(HANDLE token) {
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  return GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) &&
         elevation.TokenIsElevated != 0;
}

// Membership that counts: with UAC, an administrator's unelevated token holds the group only
// for denying, and CheckTokenMembership says no.
bool in_administrators_group() {
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof sid;
  if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid, &size)) return false;
  BOOL member = FALSE;
  return CheckTokenMembership(nullptr, sid, &member) && member;
}

using SetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE, PCWSTR);

// Only Windows 10 1607 and later have it, and mingw's headers do not declare it yet.
SetThreadDescriptionFunction find_set_thread_description() {
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) return nullptr;
  return reinterpret_cast<SetThreadDescriptionFunction>(
      reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription")));
}

bool is_missing(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return true;
  SetLastError(ERROR_SUCCESS);
  return GetFileType(handle) == FILE_TYPE_UNKNOWN && GetLastError() != ERROR_SUCCESS;
}

// Puts the null device behind a missing standard stream, for the system's handle and for the C
// runtime's descriptor that the C streams write through.
void put_null_device(DWORD which, int descriptor) {
  const bool input = which == STD_INPUT_HANDLE;
  HANDLE null_device =
      CreateFileW(L"NUL", input ? GENERIC_READ : GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (null_device == INVALID_HANDLE_VALUE) return;
  SetStdHandle(which, null_device);
  const int opened =
      _open_osfhandle(reinterpret_cast<intptr_t>(null_device), input ? _O_RDONLY : _O_WRONLY);
  if (opened < 0) return;  // the system's handle stays in place all the same
  if (opened != descriptor) {
    // The descriptor gets a duplicate of its own; closing the first one closes the handle the
    // system was given, so the system is handed the duplicate.
    _dup2(opened, descriptor);
    _close(opened);
    SetStdHandle(which, reinterpret_cast<HANDLE>(_get_osfhandle(descriptor)));
  }
}

class WindowsSystem final : public System {
 public:
  std::string_view system_word() override { return "windows"; }
  char path_separator() override { return '\\'; }
  std::string_view default_program_data() override { return "C:\\ProgramData"; }
  uint32_t own_pid() override { return GetCurrentProcessId(); }

  std::optional<std::string> own_path() override {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
      const DWORD length =
          GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
      if (length == 0) return std::nullopt;
      if (length < path.size()) {
        path.resize(length);
        return narrow(path);
      }
      if (path.size() >= 32768) return std::nullopt;  // longer than any path can be
      path.resize(path.size() * 2);
    }
  }

  bool is_administrator() override {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    const bool elevated = token_is_elevated(token);
    CloseHandle(token);
    return elevated || in_administrators_group();
  }

  void install_stop_handler(void (*handler)()) override {
    stop_handler.store(handler);
    SetConsoleCtrlHandler(on_console_event, TRUE);
  }

  void set_thread_name(std::string_view name) override {
    static const SetThreadDescriptionFunction set_description = find_set_thread_description();
    if (set_description == nullptr) return;
    set_description(GetCurrentThread(), widen(name).c_str());
  }

  bool prepare_standard_streams() override {
    bool output_closed = false;
    constexpr DWORD kStreams[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (int descriptor = 0; descriptor < 3; ++descriptor) {
      if (!is_missing(GetStdHandle(kStreams[descriptor]))) continue;
      if (descriptor == 1) output_closed = true;
      put_null_device(kStreams[descriptor], descriptor);
    }
    // The same bytes in and out as on every system: no line-end translation, and a Ctrl+Z in
    // the input is a byte like any other, not its end.
    for (int descriptor = 0; descriptor < 3; ++descriptor) _setmode(descriptor, _O_BINARY);
    SetConsoleOutputCP(CP_UTF8);
    return output_closed;
  }
};

}  // namespace

System& system() {
  static WindowsSystem* const instance = new WindowsSystem;
  return *instance;
}

}  // namespace brevant::platform::windows_backend
