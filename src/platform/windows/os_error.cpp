/*
 * Turns a Windows error code into text that ends with the number, even when the system has no
 * message for it.
 */
#include <windows.h>

#include "platform/windows/backend.h"

namespace brevant::platform::windows_backend {
namespace {

// Windows ends its messages with a line break (and some with a space before it).
std::wstring trim_end(std::wstring text) {
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
    text.pop_back();
  }
  return text;
}

}  // namespace

std::string os_error_text(unsigned long error) {
  wchar_t* message = nullptr;
  // No arguments are passed, so inserts such as %1 must stay unexpanded; the system allocates the
  // buffer, which LocalFree releases below.
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  std::string text;
  if (length > 0 && message != nullptr) text = narrow(trim_end(std::wstring(message, length)));
  if (message != nullptr) LocalFree(message);
  if (text.empty()) text = "Unknown error";
  return text + " (os error " + std::to_string(error) + ")";
}

// Call it straight after the failure: a later API call on this thread can replace the code.
std::string last_os_error() {
  return os_error_text(GetLastError());
}

}  // namespace brevant::platform::windows_backend
