/*
 * Collects every text in a command that might be a path: quoted parts, trimmed words and
 * executable-path matches. The candidates overlap on purpose and the set removes duplicates;
 * callers must test which ones are real.
 */
#include "base/unicode.h"
#include "startup_win/startup_win.h"

namespace brevant {
namespace {

bool is_trimmed(char c) {
  return c == '"' || c == '\'' || c == ',' || c == ';';
}

std::string_view trim_word(std::string_view word) {
  while (!word.empty() && is_trimmed(word.front())) word.remove_prefix(1);
  while (!word.empty() && is_trimmed(word.back())) word.remove_suffix(1);
  return word;
}

// The words of a text split at runs of Unicode white space.
void add_words(std::string_view text, std::set<std::string>& out) {
  for (std::string_view word : white_space_fields(text)) out.emplace(trim_word(word));
}

}  // namespace

std::set<std::string> command_paths(std::string_view command) {
  // Declared outside the branch because `command` may view it until the end.
  std::string valid;
  if (!is_valid_utf8(command)) {
    valid = decode_lossy(command);
    command = valid;
  }
  std::set<std::string> paths;
  for (std::string& quoted : regex_match_texts(QUOTED_PART, command)) {
    paths.insert(std::move(quoted));
  }
  // Quoted text is split too: "C:\My Apps\a.exe" also yields C:\My and Apps\a.exe.
  add_words(command, paths);
  for (std::string_view match : EXECUTABLE_PATH.find_all(command)) paths.emplace(match);
  return paths;
}

}  // namespace brevant
