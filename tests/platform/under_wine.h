// Whether this Windows test program runs under Wine, where tests of what Wine does not do skip
// and say so.
#pragma once

#include <windows.h>

namespace brevant::testing {

inline bool under_wine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace brevant::testing
