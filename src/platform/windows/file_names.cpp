#include "platform/windows/file_names.h"

#include <array>
#include <string>

#include "platform/windows/backend.h"

namespace brevant::platform::windows_backend {
namespace {

// Devices every folder seems to hold: the name alone or followed by an extension.
constexpr std::array<std::wstring_view, 4> kDevices = {L"CON", L"PRN", L"AUX", L"NUL"};
// Numbered devices: the prefix and a digit, the superscripts one to three included.
constexpr std::array<std::wstring_view, 2> kNumberedDevices = {L"COM", L"LPT"};
constexpr std::wstring_view kDeviceDigits = L"0123456789\u00B9\u00B2\u00B3";

// Characters no Win32 name holds: separators, the stream mark, wildcards and control codes.
bool forbidden(wchar_t c) {
  return c < 0x20 || std::wstring_view(L"\\/:*?\"<>|").find(c) != std::wstring_view::npos;
}

wchar_t upper_ascii(wchar_t c) {
  return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - L'a' + L'A') : c;
}

bool equal_ignoring_case(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (upper_ascii(a[i]) != upper_ascii(b[i])) return false;
  }
  return true;
}

// True for "CON", "con.txt", "Com1 .log": the part before the first dot, spaces at its end
// dropped, is a device's name.
bool names_device(std::wstring_view name) {
  std::wstring_view base = name.substr(0, name.find(L'.'));
  while (!base.empty() && base.back() == L' ') base.remove_suffix(1);
  for (std::wstring_view device : kDevices) {
    if (equal_ignoring_case(base, device)) return true;
  }
  if (base.size() != 4 || kDeviceDigits.find(base[3]) == std::wstring_view::npos) return false;
  for (std::wstring_view prefix : kNumberedDevices) {
    if (equal_ignoring_case(base.substr(0, 3), prefix)) return true;
  }
  return false;
}

}  // namespace

Status check_component(std::wstring_view name) {
  const std::string shown = "\"" + narrow(name) + "\"";
  if (name.empty() || name == L"." || name == L"..") return fail(shown + " is not a file name");
  for (wchar_t c : name) {
    if (c == L':') return fail(shown + " names a stream of a file");
    if (forbidden(c)) return fail(shown + " is not a file name");
  }
  if (name.back() == L'.' || name.back() == L' ') {
    return fail(shown + " ends in a dot or a space, which a path drops");
  }
  if (names_device(name)) return fail(shown + " is the name of a device");
  return {};
}

}  // namespace brevant::platform::windows_backend
