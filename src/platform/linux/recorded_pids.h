// The list of processes kept from the kernel's task records between two listings of /proc, so
// that a look at the list costs what the records read cost, however many processes run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "platform/linux/task_records.h"

namespace brevant::platform::linux_backend {

// How a process stands when the record of its main thread's end is read.
enum class EndSeen {
  gone,         // no longer under /proc
  ended_alone,  // a zombie, or ending, with no other thread: it has ended
  runs_on,      // other threads run on (the main thread left them, or one executed a program),
                // or the id is another process's by now
};

// How the process `pid` stands, from <folder>/<pid>/stat (the folder is /proc, or a test's).
EndSeen end_seen(const std::string& folder, uint32_t pid);

// A list of process ids (ascending) taken from a listing and brought up to date with the records
// read after it. A process made is added; an exec record for an id not in the list adds it; the
// record of a main thread's end removes a process only once /proc shows it gone, or ended with
// no other thread (the kernel writes that record too when the main thread leaves other threads
// running, and when another thread executes a program). One caller at a time.
class RecordedPids {
 public:
  // `look` tells how a process whose end was recorded stands (the default reads /proc).
  explicit RecordedPids(std::function<EndSeen(uint32_t)> look = {});

  // Whether the list follows the records: a listing was taken and no record was lost since.
  bool follows() const { return follows_; }
  // Records were lost: the list holds no more until the next listing.
  void lose() { follows_ = false; }

  // Brings the list up to date with the records read since (the list changes of
  // TaskRecords::take_list_changes). Nothing while the list does not follow the records.
  void apply(std::span<const TaskEvent> changes);

  // A listing of /proc (`listed`, ascending) taken after the records `before` were read (they
  // are applied first), with `after` the records read once the listing was made. The list is the
  // listing from now on, brought up to date with `after`; it follows the records if
  // `after_whole`. Returns false when the list followed the records and the listing shows a
  // process that neither the list nor `after` tells of (a record lost without a sign): the
  // caller treats it as records lost. A process whose end was read and that still shows as a
  // zombie is neither missing nor listed.
  bool take_listing(std::span<const uint32_t> listed, std::span<const TaskEvent> before,
                    std::span<const TaskEvent> after, bool after_whole);

  const std::vector<uint32_t>& pids() const { return pids_; }

  // The most ended processes remembered as still showing until their parents collect them; one
  // more that shows at the next listing counts as a record lost.
  static constexpr std::size_t kMaxEndedShowing = 1024;

 private:
  void add(uint32_t pid);
  void ended(uint32_t pid);
  bool ended_showing(uint32_t pid) const;

  std::function<EndSeen(uint32_t)> look_;
  std::vector<uint32_t> pids_;           // ascending
  std::vector<uint32_t> ended_showing_;  // removed at their end's record, still under /proc
  bool follows_ = false;
};

}  // namespace brevant::platform::linux_backend
