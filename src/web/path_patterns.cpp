// Built-in path patterns ("*" the only wildcard) into the existing paths they name.
#include <algorithm>

#include "base/state_files.h"
#include "base/unicode.h"
#include "platform/platform.h"
#include "web/web.h"

namespace brevant {
namespace {

constexpr std::size_t kPathsPerPattern = 8;

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    std::size_t end = text.find(separator, start);
    parts.emplace_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// The candidates' entries whose names match a wildcard component; hidden names are skipped.
std::vector<std::string> expand_wildcard(const std::vector<std::string>& candidates,
                                         std::string_view component) {
  std::vector<std::string> out;
  for (const std::string& folder : candidates) {
    auto listing = platform::files().list_directory(folder);
    if (!listing) continue;
    for (const platform::DirEntry& entry : *listing) {
      std::string name = decode_lossy(entry.name);
      if (name.starts_with('.') || !wildcard_match(component, name)) continue;
      out.push_back(join_path(folder, name));
    }
  }
  return out;
}

// The candidates joined with a literal component, where the result exists (links followed).
std::vector<std::string> expand_literal(const std::vector<std::string>& candidates,
                                        std::string_view component) {
  std::vector<std::string> out;
  for (const std::string& folder : candidates) {
    std::string path = join_path(folder, component);
    auto info = platform::files().stat(path, true);
    if (info && info->kind != platform::FileKind::missing) out.push_back(std::move(path));
  }
  return out;
}

}  // namespace

bool wildcard_match(std::string_view component, std::string_view name) {
  // The usual walk with one remembered star: on a mismatch, the last "*" takes one more
  // character. It answers exactly whether any split of the name fits the component.
  std::size_t c = 0, n = 0;
  std::size_t star = std::string_view::npos, star_name = 0;
  while (n < name.size()) {
    if (c < component.size() && component[c] == '*') {
      star = c++;
      star_name = n;
    } else if (c < component.size() && component[c] == name[n]) {
      ++c;
      ++n;
    } else if (star != std::string_view::npos) {
      c = star + 1;
      n = ++star_name;
    } else {
      return false;
    }
  }
  while (c < component.size() && component[c] == '*') ++c;
  return c == component.size();
}

std::vector<std::string> expand_path_pattern(std::string_view pattern) {
  char separator = platform::system().path_separator();
  if (pattern.find(separator) == std::string_view::npos) return {};
  std::vector<std::string> components = split(pattern, separator);
  std::vector<std::string> candidates = {components[0] + separator};
  for (std::size_t i = 1; i < components.size(); ++i) {
    const std::string& component = components[i];
    candidates = component.find('*') != std::string::npos ? expand_wildcard(candidates, component)
                                                          : expand_literal(candidates, component);
  }
  std::sort(candidates.begin(), candidates.end());
  return candidates;
}

std::vector<std::string> expand_pattern_list(std::span<const std::string> patterns) {
  std::vector<std::string> out;
  for (const std::string& pattern : patterns) {
    std::vector<std::string> paths = expand_path_pattern(pattern);
    std::size_t skip = paths.size() > kPathsPerPattern ? paths.size() - kPathsPerPattern : 0;
    out.insert(out.end(), paths.begin() + static_cast<std::ptrdiff_t>(skip), paths.end());
  }
  return out;
}

}  // namespace brevant
