// Process ids the kernel has handed out to tasks not yet visible under /proc. The kernel takes a
// task's id (and moves its last-pid cursor) before it attaches the task, which shows it under
// /proc and counts it in the same step; a listing made in between lacks the task, and an exit
// after it can cancel its count, so the task counts alone would say the listing still holds for
// good. Every id handed out since the listing before that is neither listed nor visible is
// followed here until it shows (the listing is then taken again) or it has been missing for
// kUnderWayLimitMs: a task is attached a few microseconds after its id is taken, so an id still
// missing by then belonged to a task that ended (or a fork that failed) before it was looked up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace brevant::platform::linux_backend {

class UnderWayPids {
 public:
  enum class Noted {
    followed,  // every id handed out since the listing before is listed or followed
    relist,    // an id shows that the listing lacks: list again
    unknown,   // the ids cannot all be followed: too many, wrapped around, or no earlier listing
  };

  // After a listing (`listed`, ascending) of the folder `proc` (an open handle of /proc)
  // made once the kernel's last pid read `last`, with `before` the last pid read before the
  // listing before it (nothing when there was none). Ids are looked up in the folder, where
  // threads show too.
  Noted note_listing(int proc, std::optional<uint64_t> before, uint64_t last,
                     std::span<const uint32_t> listed, uint64_t now_ms);

  // True when a followed id shows now, so the last listing lacks a task. Drops the ids
  // followed for kUnderWayLimitMs.
  bool any_shows(int proc, uint64_t now_ms);

  static constexpr uint64_t kUnderWayLimitMs = 1000;
  // The most ids followed at once; beyond them a busy machine lists every few passes anyway.
  static constexpr std::size_t kMaxFollowed = 64;

 private:
  struct Followed {
    uint32_t pid;
    uint64_t since_ms;
  };
  std::vector<Followed> followed_;
};

}  // namespace brevant::platform::linux_backend
