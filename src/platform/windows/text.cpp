#include "platform/utf8.h"
#include "platform/windows/backend.h"

namespace brevant::platform::windows_backend {
namespace {

void append_utf16(std::wstring& out, char32_t c) {
  if (c < 0x10000) {
    out.push_back(static_cast<wchar_t>(c));
    return;
  }
  c -= 0x10000;
  out.push_back(static_cast<wchar_t>(0xD800 + (c >> 10)));
  out.push_back(static_cast<wchar_t>(0xDC00 + (c & 0x3FF)));
}

}  // namespace

// Done here rather than by MultiByteToWideChar, whose handling of broken input differs between
// Windows versions and Wine: the agent's keys and matches must not depend on the system.
std::wstring widen(std::string_view utf8) {
  std::wstring out;
  out.reserve(utf8.size());
  std::size_t pos = 0;
  while (pos < utf8.size()) append_utf16(out, next_char(utf8, pos));
  return out;
}

std::string narrow(std::wstring_view wide) {
  return utf16_to_utf8(wide);
}

}  // namespace brevant::platform::windows_backend
