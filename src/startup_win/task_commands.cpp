/*
 * Extracts what a scheduled task runs from its XML by text search, without an XML parser.
 * task_commands first rules out a disabled task, then collects the matches of TASK_COMMAND and
 * decodes and joins them in document order.
 */
#include <re2/re2.h>

#include <string>
#include <utility>

#include "startup_win/startup_win.h"

namespace brevant {
namespace {

// Copies left to right and does not search replaced text again. from must not be empty, or pos
// would never advance.
void replace_every(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (std::size_t hit; (hit = text.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(text, pos, hit - pos);
    out.append(to);
  }
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}

// A Command or Arguments text with its XML entities replaced, "&amp;" last so that "&amp;lt;"
// becomes "&lt;". Numeric character references stay as written.
std::string task_command_part(std::string text) {
  replace_every(text, "&lt;", "<");
  replace_every(text, "&gt;", ">");
  replace_every(text, "&quot;", "\"");
  replace_every(text, "&apos;", "'");
  replace_every(text, "&amp;", "&");
  return text;
}

// Only the Settings element counts, since a single trigger can have its own Enabled element. If
// the closing tag is absent, the search runs to the end of the text.
bool disabled_in_settings(std::string_view xml) {
  std::size_t start = xml.find("<Settings>");
  if (start == std::string_view::npos) return false;
  std::size_t end = xml.find("</Settings>", start);
  std::string_view settings =
      xml.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  return settings.find("<Enabled>false</Enabled>") != std::string_view::npos;
}

}  // namespace

std::vector<std::string> regex_match_texts(const FixedPattern& pattern, std::string_view text) {
  std::vector<std::string> out;
  const re2::RE2& re = pattern.compiled();
  re2::StringPiece groups[2];
  std::size_t pos = 0;
  // pos may equal the size, so that an empty match at the very end is still found.
  while (pos <= text.size() && re.Match(text, pos, text.size(), re2::RE2::UNANCHORED, groups, 2)) {
    // A group that took no part gives an empty text, which keeps one result per match.
    out.emplace_back(groups[1].data() == nullptr ? std::string_view{}
                                                 : std::string_view(groups[1]));
    // The groups point into text, so the pointer difference is an offset from its start, not from
    // pos.
    std::size_t end = static_cast<std::size_t>(groups[0].data() - text.data()) + groups[0].size();
    pos = groups[0].empty() ? end + 1 : end;  // an empty match moves on by one
  }
  return out;
}

std::string task_commands(std::string_view xml) {
  if (disabled_in_settings(xml)) return {};
  std::vector<std::string> parts = regex_match_texts(TASK_COMMAND, xml);
  std::string joined;
  // A Command "a.exe" followed by Arguments "/q" gives "a.exe /q".
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined.push_back(' ');
    joined += task_command_part(std::move(parts[i]));
  }
  return joined;
}

}  // namespace brevant
