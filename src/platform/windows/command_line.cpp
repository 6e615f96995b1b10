/*
 * Builds the single text a new process receives from a program path and its words.
 * build_command_line picks the quoting rule by the program's file name, puts the quoted program
 * first and appends the words from index 1, each after one space. For cmd.exe, a command after
 * "/c" is wrapped with the words that follow it in one outer pair of quotes.
 */
#include "platform/windows/command_line.h"

#include <cwctype>

namespace brevant::platform::windows_backend {
namespace {

bool needs_c_runtime_quotes(std::wstring_view argument) {
  // An empty argument needs quotes too: bare, it would leave only a space and the reader would
  // find one word fewer.
  return argument.empty() || argument.find_first_of(L" \t\n\v\"") != std::wstring_view::npos;
}

bool needs_cmd_quotes(std::wstring_view argument) {
  return argument.empty() ||
         argument.find_first_of(L" \t\n\v\"&|<>()^,;=%!") != std::wstring_view::npos;
}

bool equal_ignoring_case(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  }
  return true;
}

bool is_cmd(std::wstring_view program) {
  const std::size_t slash = program.find_last_of(L"\\/");
  const std::wstring_view name =
      slash == std::wstring_view::npos ? program : program.substr(slash + 1);
  return equal_ignoring_case(name, L"cmd.exe") || equal_ignoring_case(name, L"cmd");
}

// The program's own word: the C runtime reads the first word up to the closing quote, with no
// escapes, and a Windows path cannot hold a quote.
std::wstring quote_program(std::wstring_view program) {
  return L"\"" + std::wstring(program) + L"\"";
}

std::wstring cmd_command_line(std::wstring_view program, const std::vector<std::wstring>& words) {
  std::wstring line = quote_program(program);
  std::size_t next = 1;
  // With no word after "/c" the size test fails and the plain loop below adds "/c" as it is.
  if (words.size() > 2 && equal_ignoring_case(words[1], L"/c")) {
    line += L" /s /c \"" + words[2];
    for (next = 3; next < words.size(); ++next) line += L" " + quote_for_cmd(words[next]);
    return line + L"\"";
  }
  for (; next < words.size(); ++next) line += L" " + quote_for_cmd(words[next]);
  return line;
}

}  // namespace

// Backslashes are held back as a count until the next character shows whether they need doubling:
// one before a quote becomes 1 * 2 + 1 = 3, while the one in a\b c stays single.
std::wstring quote_for_c_runtime(std::wstring_view argument) {
  if (!needs_c_runtime_quotes(argument)) return std::wstring(argument);
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote escape: double them, then escape the quote itself.
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  // Before the closing quote they would escape it.
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

std::wstring quote_for_cmd(std::wstring_view argument) {
  if (!needs_cmd_quotes(argument)) return std::wstring(argument);
  std::wstring out = L"\"";
  for (wchar_t c : argument) {
    out.push_back(c);
    if (c == L'"') out.push_back(L'"');
  }
  out.push_back(L'"');
  return out;
}

std::wstring build_command_line(std::wstring_view program, const std::vector<std::wstring>& words) {
  if (is_cmd(program)) return cmd_command_line(program, words);
  std::wstring line = quote_program(program);
  for (std::size_t i = 1; i < words.size(); ++i) line += L" " + quote_for_c_runtime(words[i]);
  return line;
}

}  // namespace brevant::platform::windows_backend
