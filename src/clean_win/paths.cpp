/*
 * Takes path texts apart and judges whether a file may be touched. The splitting functions work on
 * the text alone and accept either separator, while the link and file-kind tests ask the file
 * system. is_plain_file combines the dot test, the link test and the kind test, and whatever
 * cannot be examined counts against the path.
 */
#include "clean_win/paths.h"

#include "base/environment.h"
#include "base/state_files.h"
#include "platform/platform.h"

namespace brevant {
namespace {

bool is_separator(char c) {
  return c == '\\' || c == '/';
}

// x without its trailing separators, then the platform's separator.
std::string prefix_form(std::string_view x) {
  while (!x.empty() && is_separator(x.back())) x.remove_suffix(1);
  // Trailing separators are gone by now, so "C:\" and "C:" both end as "C:\" and a root never gets
  // two.
  std::string out(x);
  out += platform::system().path_separator();
  return out;
}

// A link is reported as a link, not as its target. `readable` tells a failed look from a kind that
// was really reported.
platform::FileKind kind_without_following(const std::string& path, bool& readable) {
  auto info = platform::files().stat(path, false);
  readable = info.has_value();
  return info ? info->kind : platform::FileKind::missing;
}

}  // namespace

std::string program_data_place(const CleanupContext& context) {
  return env_text("ProgramData").value_or(join_path(context.drive_root, "ProgramData"));
}

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Runs one past the end so that the last component is closed too: "C:\a" gives "C:" at index 2
  // and "a" at index 4.
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && !is_separator(path[i])) continue;
    if (i > start) parts.push_back(path.substr(start, i - start));
    start = i + 1;
  }
  return parts;
}

bool has_dot_component(std::string_view path) {
  for (std::string_view part : path_components(path)) {
    if (part == "." || part == "..") return true;
  }
  return false;
}

bool has_link_component(const std::string& path) {
  auto full = platform::files().full_path(path);
  // Without an absolute form the folders on the way are unknown, so the path counts as linked.
  if (!full) return true;
  const std::string& text = *full;
  // Every prefix that ends at a separator, then the whole path.
  for (std::size_t i = 1; i <= text.size(); ++i) {
    if (i < text.size() && !is_separator(text[i])) continue;
    // Skips a prefix that itself ends in a separator, as after a doubled or trailing one; the
    // shorter prefix was already looked at.
    if (is_separator(text[i - 1])) continue;
    bool readable = false;
    platform::FileKind kind = kind_without_following(text.substr(0, i), readable);
    if (!readable || kind == platform::FileKind::symlink) return true;
  }
  return false;
}

std::string parent_text(std::string_view path) {
  // "C:\a\b\" loses its last separator, is cut before "b" and gives "C:\a". "C:\a" gives "C:",
  // without the root's separator, which a caller must add before opening it as a folder.
  std::size_t end = path.size();
  while (end > 0 && is_separator(path[end - 1])) --end;
  std::size_t cut = path.substr(0, end).find_last_of("\\/");
  if (cut == std::string_view::npos) return {};
  std::size_t keep = cut;
  while (keep > 0 && is_separator(path[keep - 1])) --keep;
  if (keep == 0) return std::string(path.substr(0, 1));  // the root itself
  return std::string(path.substr(0, keep));
}

bool is_plain_file(const std::string& path) {
  if (path.empty() || has_dot_component(path) || has_link_component(path)) return false;
  bool readable = false;
  return kind_without_following(path, readable) == platform::FileKind::file && readable;
}

bool lies_under(const std::string& normalized, const std::string& folder_normalized) {
  // The separator at the end of the prefix keeps "c:\foobar" from counting as lying under
  // "c:\foo".
  return normalized == folder_normalized || normalized.starts_with(prefix_form(folder_normalized));
}

}  // namespace brevant
