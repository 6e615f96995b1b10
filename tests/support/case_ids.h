// Case ids in the tests: made up from a number, or read from the agent's console lines.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>

namespace brevant::testing {

// The number in 32 hexadecimal digits: id(1) is 31 zeros and a 1.
inline std::string id(int n) {
  char text[33];
  std::snprintf(text, sizeof text, "%032x", n);
  return text;
}

// The case id at the end of "... case K: ..." in a console line (a failure where there is none).
inline std::string case_key(const std::string& line) {
  std::smatch found;
  EXPECT_TRUE(std::regex_search(line, found, std::regex(" case ([0-9a-f]{32}):")));
  return found.size() > 1 ? found[1].str() : "";
}

}  // namespace brevant::testing
