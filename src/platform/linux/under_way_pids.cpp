#include "platform/linux/under_way_pids.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

namespace brevant::platform::linux_backend {
namespace {

// Whether /proc/<pid> can be looked up: processes and threads both can, from the moment the
// kernel attaches them.
bool shows(int proc, uint64_t pid) {
  char name[24];
  *std::to_chars(name, name + sizeof name - 1, pid).ptr = '\0';
  return ::faccessat(proc, name, F_OK, 0) == 0;
}

bool listed_in(std::span<const uint32_t> listed, uint64_t pid) {
  return std::binary_search(listed.begin(), listed.end(), pid,
                            [](uint64_t a, uint64_t b) { return a < b; });
}

}  // namespace

UnderWayPids::Noted UnderWayPids::note_listing(int proc, std::optional<uint64_t> before,
                                               uint64_t last, std::span<const uint32_t> listed,
                                               uint64_t now_ms) {
  std::erase_if(followed_, [&](const Followed& f) { return listed_in(listed, f.pid); });
  if (!before || last < *before || last - *before > kMaxFollowed) return Noted::unknown;
  Noted noted = Noted::followed;
  for (uint64_t pid = *before + 1; pid <= last; ++pid) {
    if (listed_in(listed, pid)) continue;
    if (shows(proc, pid)) {
      // Attached after the folder was read, or a thread: either way one more listing settles
      // it, as the id is older than the next listing's.
      noted = Noted::relist;
    } else if (followed_.size() < kMaxFollowed) {
      followed_.push_back({static_cast<uint32_t>(pid), now_ms});
    } else {
      return Noted::unknown;
    }
  }
  return noted;
}

bool UnderWayPids::any_shows(int proc, uint64_t now_ms) {
  bool one_shows = false;
  std::erase_if(followed_, [&](const Followed& f) {
    if (now_ms - f.since_ms >= kUnderWayLimitMs) return true;
    if (!shows(proc, f.pid)) return false;
    one_shows = true;
    return true;
  });
  return one_shows;
}

}  // namespace brevant::platform::linux_backend
