#include "web/log_following.h"

#include <algorithm>

#include "base/unicode.h"
#include "platform/platform.h"
#include "web/byte_scan.h"
#include "web/web_text.h"

namespace brevant {
namespace {

// The window is read in pieces small enough to stay in the processor's cache; the lines come out
// the same as from one read, since a line feed never sits inside a character.
constexpr std::size_t kPiece = 64 * 1024;

// Hands on bytes that end just before a line feed as text.
void emit_text(std::string_view bytes, std::string& decoded,
               const std::function<void(std::string_view)>& on_text) {
  if (is_valid_text(bytes)) {
    on_text(bytes);
  } else {
    decoded = decode_lossy(bytes);
    on_text(decoded);
  }
}

}  // namespace

void follow_log(WebWatchState& web, const std::string& path,
                const std::function<void(std::string_view)>& on_line) {
  follow_log_text(web, path, [&](std::string_view text) { for_each_line(text, on_line); });
}

void follow_log_text(WebWatchState& web, const std::string& path,
                     const std::function<void(std::string_view)>& on_text) {
  platform::FileSystem& files = platform::files();
  auto info = files.stat(path, true);
  if (!info || info->kind != platform::FileKind::file) return;
  auto [entry, first_sight] = web.offsets.try_emplace(path, info->size);
  if (first_sight) return;  // what was there before the watch began is not read
  uint64_t& offset = entry->second;
  if (offset > info->size) offset = 0;  // cut short or replaced: read it from the start
  uint64_t fresh = info->size - offset;
  if (fresh == 0) return;
  const uint64_t window_end = offset + std::min<uint64_t>(fresh, kLogWindow);
  const bool full_window = fresh >= kLogWindow;

  // The byte before the offset tells whether the offset lies inside a line: after a window that
  // was all one over-long line, the rest of that line up to its line feed is dropped.
  bool dropping = false;
  if (offset > 0) {
    auto before = files.read_range(path, offset - 1, 1);
    if (!before || before->size() != 1) return;
    dropping = before->front() != '\n';
  }

  bool any_line_feed = false;
  std::string pending;  // the start of a line whose line feed is in a later piece
  std::string decoded;
  for (uint64_t at = offset; at < window_end;) {
    std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(kPiece, window_end - at));
    auto piece = files.read_range(path, at, want);
    if (!piece || piece->empty()) return;  // what was consumed so far stays consumed
    at += piece->size();
    std::string_view data = *piece;
    if (dropping) {
      std::size_t end = data.find('\n');
      if (end == std::string_view::npos) {
        offset += data.size();
        continue;
      }
      any_line_feed = true;
      dropping = false;
      offset += end + 1;
      data.remove_prefix(end + 1);
    }
    std::size_t last = data.rfind('\n');
    if (last == std::string_view::npos) {
      pending.append(data);
      continue;
    }
    any_line_feed = true;
    offset += pending.size() + last + 1;  // before any line is looked at
    // The lines are those of the started line, this piece up to its last line feed appended.
    // Only the line that the piece completes is put together in the buffer; the others are
    // read in place (a line break never spans a line feed, nor does an invalid sequence).
    std::string_view whole = data.substr(0, last);
    if (!pending.empty()) {
      std::size_t first = data.find('\n');
      pending.append(data.substr(0, first < last ? first + 1 : first));
      emit_text(pending, decoded, on_text);
      whole = first < last ? data.substr(first + 1, last - first - 1) : std::string_view();
    }
    if (!whole.empty()) emit_text(whole, decoded, on_text);
    pending.assign(data.substr(last + 1));
  }
  // A whole window without a line feed is one over-long line: consumed, never read. A shorter
  // one waits for the rest of its line.
  if (!any_line_feed && full_window) offset = window_end;
}

}  // namespace brevant
