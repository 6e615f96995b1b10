// The PowerShell literals every clean-up command is built from: machine texts never reach a
// command other than as one single-quoted literal.
#include "clean_win/clean_win.h"
#include "win/win.h"

namespace brevant {

std::string q(std::string_view text) {
  return "'" + powershell_quote(text) + "'";
}

std::string qn(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size() + 4);
  for (char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '`') escaped += '`';
    escaped += c;
  }
  return q(escaped);
}

}  // namespace brevant
