#include "web/log_following.h"

#include <algorithm>

#include "base/unicode.h"
#include "platform/platform.h"

namespace brevant {

std::optional<std::string> read_new_lines(WebWatchState& web, const std::string& path) {
  platform::FileSystem& files = platform::files();
  auto info = files.stat(path, true);
  if (!info || info->kind != platform::FileKind::file) return std::nullopt;
  auto [entry, first_sight] = web.offsets.try_emplace(path, info->size);
  if (first_sight) return std::nullopt;  // what was there before the watch began is not read
  uint64_t& offset = entry->second;
  if (offset > info->size) offset = 0;  // cut short or replaced: read it from the start
  uint64_t fresh = info->size - offset;
  if (fresh == 0) return std::nullopt;
  std::size_t window = static_cast<std::size_t>(std::min<uint64_t>(fresh, kLogWindow));

  // The byte before the offset tells whether the offset lies inside a line: after a window
  // that was all one over-long line, the rest of that line up to its line feed is dropped.
  bool inside_line = false;
  auto bytes = offset == 0 ? files.read_range(path, 0, window)
                           : files.read_range(path, offset - 1, window + 1);
  if (!bytes) return std::nullopt;
  std::string_view data = *bytes;
  if (offset > 0) {
    if (data.empty()) return std::nullopt;
    inside_line = data.front() != '\n';
    data.remove_prefix(1);
  }
  bool full_window = data.size() >= kLogWindow;
  if (inside_line) {
    std::size_t end = data.find('\n');
    if (end == std::string_view::npos) {
      offset += data.size();
      return std::nullopt;
    }
    offset += end + 1;
    data.remove_prefix(end + 1);
    full_window = false;  // the window held a line feed
  }

  std::size_t last = data.rfind('\n');
  if (last == std::string_view::npos) {
    // A whole window without a line feed is one over-long line: consumed, never read. A
    // shorter one waits for the rest of its line.
    if (full_window) offset += data.size();
    return std::nullopt;
  }
  offset += last + 1;  // before any line is looked at
  return decode_lossy(data.substr(0, last));
}

void for_each_line(std::string_view text, const std::function<void(std::string_view)>& on_line) {
  std::size_t start = 0, i = 0;
  const std::size_t n = text.size();
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  while (i < n) {
    unsigned char b = byte(i);
    std::size_t length = 0;  // of the line break at i, 0 when there is none
    if (b == '\r') {
      length = i + 1 < n && text[i + 1] == '\n' ? 2 : 1;
    } else if ((b >= 0x0A && b <= 0x0C) || (b >= 0x1C && b <= 0x1E)) {
      length = 1;
    } else if (b == 0xC2 && i + 1 < n && byte(i + 1) == 0x85) {
      length = 2;  // U+0085
    } else if (b == 0xE2 && i + 2 < n && byte(i + 1) == 0x80 &&
               (byte(i + 2) == 0xA8 || byte(i + 2) == 0xA9)) {
      length = 3;  // U+2028, U+2029
    }
    if (length == 0) {
      ++i;
      continue;
    }
    on_line(text.substr(start, i - start));
    i += length;
    start = i;
  }
  if (start < n) on_line(text.substr(start));
}

}  // namespace brevant
