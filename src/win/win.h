// Machine facts: external programs and PowerShell, the process table with its per-process
// queries, and the poller that reports every new process.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/json.h"
#include "base/process_flags.h"
#include "platform/platform.h"

namespace brevant {

// ---------------------------------------------------------------------------------------------
// External programs

// At most this many bytes of a program's standard output are kept.
inline constexpr std::size_t kProgramOutputCap = 2097152;

// Runs a program hidden (words[0] the program, the rest its arguments) with an empty standard
// input and standard error discarded. The trimmed standard output (decoded as UTF-8, invalid
// sequences replaced) when it exited with code 0 within `limit_seconds`; nothing when it could
// not start, failed or was ended at its limit. Blocks the calling thread meanwhile.
std::optional<std::string> run_with_timeout(const std::vector<std::string>& words,
                                            uint32_t limit_seconds);

// The reader thread's body: the first kProgramOutputCap bytes of the pipe. It reads on to the
// end of the pipe and discards the rest, so a program that writes more is not cut off.
std::string read_child_output(platform::OutputPipe& pipe);

// Runs a PowerShell query script (ending in ConvertTo-Json -Compress) and gives the values it
// printed: an array's elements, a lone object, and nothing for anything else or no answer.
std::vector<Json> run_powershell(std::string_view script, uint32_t limit_seconds);

// Runs a PowerShell action script: true when it exited with code 0 within 30 seconds.
bool run_powershell_checked(std::string_view script);

// The text with every character that PowerShell reads as a single quote written twice, for use
// between two apostrophes.
std::string powershell_quote(std::string_view text);

// The Windows folder, lower-cased, ending in exactly one backslash.
std::string windows_dir();

// ---------------------------------------------------------------------------------------------
// The process table

// Ids below this are the idle and system processes: listed, never opened.
inline constexpr uint32_t kFirstOrdinaryPid = 5;

struct ProcessEntry {
  std::string name;    // the executable's file name
  std::string path;    // full image path; empty when unreadable
  uint64_t start = 0;  // FILETIME count of the creation; 0 when unreadable
  uint32_t pid = 0;
  uint32_t parent = 0;  // as recorded at creation: that process may be gone, its id reused

  bool operator==(const ProcessEntry&) const = default;
};

// One new process as the poller reports it.
struct ProcessStart {
  std::string name;          // the part of `path` after its last "\" or "/"
  std::string path;          // full image path; never empty
  uint64_t start = 0;        // FILETIME count; 0 when unreadable
  uint32_t pid = 0;
  uint32_t parent = 0;       // 0 when unreadable
  std::string command_line;  // at most 4096 characters; may be empty
  std::string parent_name;   // empty when the parent id is below 5 or its path is unreadable

  bool operator==(const ProcessStart&) const = default;
};

struct ProcessImage {
  std::string path;    // empty when unreadable
  uint64_t start = 0;  // 0 when unreadable
};

// The current process table, sorted by pid; empty when the system's list cannot be taken. A
// process-wide cache keeps the path and start of every process already asked about, so only
// new or changed processes are opened.
std::vector<ProcessEntry> list_processes();

ProcessImage process_image_and_start(uint32_t pid);

// The running process ids, ascending and without repeats; empty on failure.
std::vector<uint32_t> snapshot_pids();

// Everything known about a process that just appeared; nothing when its image path cannot be
// read. Waits up to 2 ms for a command line that is not there yet.
std::optional<ProcessStart> lookup_new_process(uint32_t pid);

// The first 4096 characters of a process's command line; an empty text when it has none,
// nothing when it cannot be read.
std::optional<std::string> process_command_line(uint32_t pid);

// ---------------------------------------------------------------------------------------------
// The process-start poller

inline constexpr std::chrono::milliseconds kPollPeriod{4};
// New ids looked at in one pass; the rest count as known.
inline constexpr std::size_t kNewIdsPerPass = 64;
// A process not ready after this many retries is sent without a command line, or dropped when
// its image path never became readable.
inline constexpr uint32_t kMaxRetries = 5;

// Compares the running process ids with those of the pass before and sends a ProcessStart for
// each new process. A process not yet set up (no command line, or no readable image) is looked
// up again in the following passes.
class ProcessStartPoller {
 public:
  // Reads the own process id and takes the first enumeration: processes running now are never
  // reported.
  ProcessStartPoller();

  // One pass. False when the job channel has no receiver left.
  bool pass(Sender<ProcessStart>& jobs);

  // Passes every kPollPeriod until `stop` is set or the job channel has no receiver left.
  void run(Sender<ProcessStart>& jobs, const std::atomic<bool>& stop);

 private:
  uint32_t own_pid_;
  std::vector<uint32_t> previous_;          // ascending
  std::map<uint32_t, uint32_t> pending_;    // id -> lookups that found it not ready
  std::vector<uint32_t> new_ids_, retry_ids_;  // kept between passes for their capacity
};

// The body of the thread "brevant-starts".
void poll_process_starts(Sender<ProcessStart> jobs,
                         const std::atomic<bool>& stop = stop_requested);

}  // namespace brevant
