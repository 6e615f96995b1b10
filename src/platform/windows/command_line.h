// The command line of a program to start, from its words: Windows hands a program one text and
// the program splits it, so the words are quoted by the rule their reader uses.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brevant::platform::windows_backend {

// One argument quoted so that the C runtime's splitting gives it back unchanged: as it is when
// it needs no quotes, else in quotes with backslashes doubled before a quote and at the end.
std::wstring quote_for_c_runtime(std::wstring_view argument);

// One argument quoted for cmd.exe, which knows no backslash escapes: in quotes, with a quote
// inside doubled, when it holds a space or a character cmd.exe treats specially. cmd.exe still
// expands %NAME% inside quotes: no argument from outside may reach it.
std::wstring quote_for_cmd(std::wstring_view argument);

// The whole command line. `program` is the full path that replaces words[0]. For cmd.exe with
// "/c", the word after it is the command cmd.exe is to run, given as it is, and later words are
// quoted by cmd.exe's rule; "/s" makes cmd.exe take the command from between the outer quotes
// whatever it holds. Every other program's words are quoted by the C runtime's rule.
std::wstring build_command_line(std::wstring_view program, const std::vector<std::wstring>& words);

}  // namespace brevant::platform::windows_backend
