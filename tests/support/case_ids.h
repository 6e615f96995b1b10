// Case ids made up by the tests: 32 hexadecimal digits from a number.
#pragma once

#include <cstdio>
#include <string>

namespace brevant::testing {

// The number in 32 hexadecimal digits: id(1) is 31 zeros and a 1.
inline std::string id(int n) {
  char text[33];
  std::snprintf(text, sizeof text, "%032x", n);
  return text;
}

}  // namespace brevant::testing
