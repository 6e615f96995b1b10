// Readers of the kernel's per-process files under /proc, for the process table.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/recorded_pids.h"
#include "platform/linux/task_records.h"
#include "platform/linux/under_way_pids.h"

namespace brevant::platform::linux_backend {

// What the stat file of one process tells.
struct ProcStat {
  uint32_t parent = 0;
  uint64_t start = 0;         // FILETIME count of the start
  bool exec_pending = false;  // forked, its own program not executed yet
  std::string command_name;   // the kernel's short name (at most 15 bytes, set by the process)
  // A digest of where the kernel laid out the program's code, stack, arguments and environment:
  // set anew by every exec (the layout is randomised, and the arguments' place moves with their
  // size), kept by everything else. 0 when the kernel hides these facts from the reader (another
  // user's process without the right to trace it) or the process has no memory (a zombie).
  uint64_t exec_mark = 0;
  // The exec laid the program out without randomisation (the process's personality or the
  // machine's setting): another exec of the same file with arguments and environment of the
  // same sizes gets the same layout. `read_proc_stat` then folds the command line into the mark.
  bool layout_can_repeat = false;
  // Its main thread is ending or has ended ('Z', 'X', or the kernel's exiting flag), and how
  // many threads the process counts (the ended main thread of a process with others left
  // included).
  bool main_thread_ended = false;
  uint32_t threads = 0;
};

// The most of a stat file that is read: the line is far shorter.
inline constexpr std::size_t kStatLimit = 2048;

// Nothing when the process is gone or its stat line has an unexpected shape. Where the layout
// can repeat, the mark also takes the command line.
std::optional<ProcStat> read_proc_stat(uint32_t pid);

// The facts of a stat line's text; nothing for an unexpected shape.
std::optional<ProcStat> parse_proc_stat(std::string_view line);

// The target of /proc/<pid>/exe; nothing when it cannot be read (kernel threads, gone). Where
// the kernel will not give it because it is longer than a path may be, `too_long` is set.
std::optional<std::string> read_proc_exe(uint32_t pid, bool* too_long = nullptr);

// The argument words joined by blanks; nothing when the file cannot be opened or read.
std::optional<std::string> read_proc_cmdline(uint32_t pid);

// The bytes of a cmdline file as that text.
std::string joined_cmdline(std::string bytes);

// The process id a /proc entry names, or nothing for the other entries.
inline std::optional<uint32_t> pid_of_entry(const char* name) {
  if (name[0] < '1' || name[0] > '9') return std::nullopt;
  uint32_t pid = 0;
  const char* end = name + std::strlen(name);
  auto [stop, error] = std::from_chars(name, end, pid);
  if (error != std::errc() || stop != end) return std::nullopt;
  return pid;
}

// Calls `each` with every process id under /proc; false when /proc cannot be listed.
template <class Each>
bool for_each_pid(Each each) {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return false;
  while (dirent* entry = ::readdir(dir)) {
    if (auto pid = pid_of_entry(entry->d_name)) each(*pid);
  }
  ::closedir(dir);
  return true;
}

// The kernel's count of tasks and the last process id it handed out, from /proc/loadavg. A task
// is counted in the same step that makes it visible under /proc, every new task moves the count
// up, every ended one down, and every id handed out moves the last pid: while both stay the
// same, no task was given an id, and as many tasks ended as came to show, which had been given
// their ids before (UnderWayPids follows those).
struct TaskCounts {
  uint64_t tasks = 0;
  uint64_t last_pid = 0;
  // Where the kernel's task records are watched (TaskRecords), their count of processes made
  // and ended instead of the two counts, which are then left at 0: a task's record is written
  // once it is listed and counted, so no start hides from it and no id needs following. An
  // ended task's record comes when it exits; a listing taken before its parent collects it may
  // still hold its id until the next listing, which is harmless to a caller looking for new ids
  // (an id that comes back has a record of its own, which tells the caller of the new process).
  std::optional<uint64_t> records;
  bool operator==(const TaskCounts&) const = default;
};

// Milliseconds of the monotonic clock.
uint64_t monotonic_ms();

// The counts of a loadavg line ("0.50 0.40 0.30 2/306 8506"); nothing for another shape.
std::optional<TaskCounts> parse_task_counts(std::string_view line);

// Where a ProcPidReader looks and what time it takes: tests give a folder and a clock of their own.
struct ProcPidSources {
  std::string folder = "/proc";  // holds the process folders and "loadavg"
  std::function<uint64_t()> now_ms = monotonic_ms;
  // The count of the kernel's task records (TaskRecords::written); unset, or nothing at a call,
  // and the counts of "loadavg" are read instead.
  std::function<std::optional<uint64_t>()> task_records;
  // What the records read tell of the list of processes (TaskRecords::take_list_changes): where
  // set, the list is kept from them between listings.
  std::function<bool(std::vector<TaskEvent>&)> list_changes;
};

// The process ids under /proc, read through one handle of the folder kept open, so a caller that
// lists every few milliseconds pays no open, no close and no directory buffer each time. Where
// the records tell what changed in the list (`list_changes`) and none was lost since the last
// listing, the list is kept from them and the folder is not read (RecordedPids); a listing that
// shows a process the kept list lacks is told through `take_missed`. While
// the kernel's task records stay where they were at the last listing, or, where they are not
// watched, while the task counts stay the same and no id handed out before the last listing has
// come to show since (UnderWayPids), the last list still holds and the folder is not read; at least
// once every kMaxListAgeMs it is read all the same, the bound for a task hidden where the ids
// cannot tell (an id given by a privileged caller, a fork held up for longer than a second). Where
// the ids cannot all be followed (the first listing, many starts at once, /proc of another pid
// namespace), the last list holds no more than kMaxListReuses times in a row for a while. One
// caller at a time.
class ProcPidReader {
 public:
  explicit ProcPidReader(ProcPidSources sources = {});
  ~ProcPidReader();
  ProcPidReader(const ProcPidReader&) = delete;
  ProcPidReader& operator=(const ProcPidReader&) = delete;

  // Appends every process id to `out`; false when /proc cannot be read.
  bool read(std::vector<uint32_t>& out);

  // True when the last list still holds: the task records, or else the task counts, read once,
  // are those read before it, and none of the ids followed shows. Costs a look at memory where
  // the records are watched, else one read of a short file plus one look-up for each id
  // followed.
  bool unchanged();

  // The list `read` gave last (ascending), and a count of the times the folder was read for it:
  // a caller that keeps something per listed process looks again only when the count moved.
  const std::vector<uint32_t>& last_list() const { return recorded_.pids(); }
  uint64_t listings() const { return listings_; }
  // The next `read` reads the folder, whatever the counts say.
  void list_next() {
    counts_.reset();
    listing_owed_ = true;
  }
  // True when, since the last call, a listing showed a process that the list kept from the
  // records lacked: a record was lost without a sign.
  bool take_missed() { return std::exchange(missed_, false); }

  static constexpr uint64_t kMaxListAgeMs = 1000;
  static constexpr int kMaxListReuses = 24;

 private:
  // Reads the entries from `position` on; false on a failed read. `self_first` tells whether
  // the first entry read was "self".
  bool read_from(off_t position, std::vector<uint32_t>& out, bool& self_first);

  std::optional<TaskCounts> read_task_counts();
  // Takes the list changes the records read tell into `changes_`; the kept list stops following
  // them where some were lost or the records were not read (`counts` are of "loadavg").
  void take_list_changes(const std::optional<TaskCounts>& counts);
  // Whether the kept list may be given, brought up to date with `changes_`, without a listing.
  bool may_follow_records();
  // After a listing of the folder into `listed` (ascending), taken once `counts` were read:
  // the list from now on, with the records read since; `counts` then are those read last.
  void keep_listing(std::vector<uint32_t>&& listed, std::optional<TaskCounts>& counts);
  bool open_folder();
  // Whether the last list may be given again, with `counts` read just now.
  bool may_reuse(const std::optional<TaskCounts>& counts);
  // Takes note of the new list, made after `counts` were read: false when it must be taken
  // again at once.
  bool note_listing(const std::optional<TaskCounts>& counts, uint64_t now);

  ProcPidSources sources_;
  int fd_ = -1;
  int loadavg_fd_ = -1;
  bool own_namespace_ = false;  // the folder numbers processes as the kernel's last pid does
  std::vector<char> buffer_ = std::vector<char>(16384);
  std::optional<TaskCounts> counts_;         // those read before the last list, if it may be reused
  std::optional<TaskCounts> latest_;         // read by `unchanged` when they had moved, for `read`
  std::optional<uint64_t> listed_last_pid_;  // the last pid read before the last list
  RecordedPids recorded_;                    // the last list, kept from the records where it may
  std::vector<TaskEvent> changes_, after_;   // kept for their capacity
  bool listing_owed_ = false;                // `list_next` was called
  bool missed_ = false;                      // for `take_missed`
  uint64_t listed_at_ms_ = 0;
  uint64_t doubt_until_ms_ = 0;  // till then, a list holds kMaxListReuses times at most
  int reuses_ = 0;
  uint64_t listings_ = 0;
  UnderWayPids under_way_;
};

// Where the boot time comes from: the kernel's stat file with its "btime", the boot's id, and
// the folder that keeps the first reading of each boot.
struct BootTimeSources {
  std::string proc_stat = "/proc/stat";
  std::string boot_id = "/proc/sys/kernel/random/boot_id";
  std::string folder = "/run";
};

// The boot time as a FILETIME count, the same for every process of one boot: the first reading
// of "btime" in this boot, kept in an owner-only file "brevant-boot-<boot id>" in the folder
// (a wall-clock step moves "btime"). Where that file cannot be read or written, "btime" as it
// is now; the start of 1970 when even that cannot be read.
uint64_t boot_filetime(const BootTimeSources& sources);

// Start ticks after boot as a FILETIME count: the boot time (taken once per process) plus the
// ticks.
uint64_t ticks_to_filetime(uint64_t ticks);

}  // namespace brevant::platform::linux_backend
