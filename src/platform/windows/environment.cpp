#include <windows.h>

#include "platform/windows/backend.h"

namespace brevant::platform::windows_backend {
namespace {

class WindowsEnvironment final : public Environment {
 public:
  std::optional<std::string> get(std::string_view name) override {
    const std::wstring wide_name = widen(name);
    std::wstring value(256, L'\0');
    for (;;) {
      SetLastError(ERROR_SUCCESS);
      const DWORD length = GetEnvironmentVariableW(wide_name.c_str(), value.data(),
                                                   static_cast<DWORD>(value.size()));
      if (length == 0) {
        // Zero is both "unset" and "set to an empty text"; the error tells them apart.
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
      }
      if (length < value.size()) {
        value.resize(length);
        return narrow(value);
      }
      value.resize(length);  // too small: the length asked for includes the terminator
    }
  }
};

}  // namespace

Environment& environment() {
  static WindowsEnvironment* const instance = new WindowsEnvironment;
  return *instance;
}

}  // namespace brevant::platform::windows_backend
