#include "platform/linux/exec_marks.h"

#include <algorithm>
#include <utility>

#include "platform/linux/cpu_time.h"
#include "platform/linux/proc_files.h"
#include "platform/platform.h"

namespace brevant::platform::linux_backend {
namespace {

std::optional<ProgramMark> read_program_mark(uint32_t pid) {
  std::optional<ProcStat> stat = read_proc_stat(pid);
  if (!stat) return std::nullopt;
  return ProgramMark{stat->start, stat->exec_mark};
}

// Whether the process runs another program than the one `before` marks.
bool another_program(const ProgramMark& before, const ProgramMark& now) {
  return before.start != now.start || is_other_program(before.exec_mark, now.exec_mark);
}

}  // namespace

ExecMarks::ExecMarks(std::function<std::optional<ProgramMark>(uint32_t)> read,
                     std::function<std::optional<uint64_t>(uint32_t)> cpu_time)
    : read_(read ? std::move(read)
                 : std::function<std::optional<ProgramMark>(uint32_t)>(read_program_mark)),
      cpu_time_(cpu_time ? std::move(cpu_time)
                         : std::function<std::optional<uint64_t>(uint32_t)>(read_cpu_time)) {}

std::optional<ExecMarks::Known> ExecMarks::read(uint32_t pid,
                                                std::optional<uint64_t> cpu_time) const {
  // The time comes first: if it has not moved at the next look, nothing ran since the mark was
  // read.
  std::optional<ProgramMark> mark = read_(pid);
  if (!mark) return std::nullopt;
  return Known{pid, *mark, cpu_time.value_or(0)};
}

template <class Each>
void ExecMarks::walk(std::span<const uint32_t> listed, Each each) {
  next_.clear();
  auto known = known_.begin();
  for (uint32_t pid : listed) {
    while (known != known_.end() && known->pid < pid) ++known;
    const Known* was = known != known_.end() && known->pid == pid ? &*known : nullptr;
    if (std::optional<Known> kept = each(pid, was)) next_.push_back(*kept);
  }
  known_.swap(next_);
}

void ExecMarks::note_listing(std::span<const uint32_t> listed) {
  walk(listed, [&](uint32_t pid, const Known* was) -> std::optional<Known> {
    return was ? *was : read(pid);
  });
}

void ExecMarks::refresh(std::span<const uint32_t> pids) {
  for (uint32_t pid : pids) {
    auto at = std::lower_bound(known_.begin(), known_.end(), pid,
                               [](const Known& k, uint32_t p) { return k.pid < p; });
    std::optional<Known> now = read(pid);
    if (at != known_.end() && at->pid == pid) {
      if (now) {
        *at = *now;
      } else {
        known_.erase(at);
      }
    } else if (now) {
      known_.insert(at, *now);
    }
  }
}

void ExecMarks::compare(std::span<const uint32_t> listed, std::vector<uint32_t>& changed) {
  walk(listed, [&](uint32_t pid, const Known* was) -> std::optional<Known> {
    // One that has not run since its mark was read runs the same program. (A new process under
    // the same id would have to have had the very same nanoseconds of processor time.)
    std::optional<uint64_t> cpu_time = cpu_time_(pid);
    if (was && was->cpu_time != 0 && cpu_time == was->cpu_time) return *was;
    std::optional<Known> now = read(pid, cpu_time);
    if (now && was && another_program(was->mark, now->mark)) changed.push_back(pid);
    return now;
  });
}

}  // namespace brevant::platform::linux_backend
