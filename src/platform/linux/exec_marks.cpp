#include "platform/linux/exec_marks.h"

#include <algorithm>
#include <utility>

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

ExecMarks::ExecMarks(std::function<std::optional<ProgramMark>(uint32_t)> read)
    : read_(read ? std::move(read)
                 : std::function<std::optional<ProgramMark>(uint32_t)>(read_program_mark)) {}

template <class Each>
void ExecMarks::walk(std::span<const uint32_t> listed, Each each) {
  next_.clear();
  auto known = known_.begin();
  for (uint32_t pid : listed) {
    while (known != known_.end() && known->pid < pid) ++known;
    std::optional<ProgramMark> mark;
    if (known != known_.end() && known->pid == pid) mark = known->mark;
    if (std::optional<ProgramMark> kept = each(pid, mark)) next_.push_back({pid, *kept});
  }
  known_.swap(next_);
}

void ExecMarks::note_listing(std::span<const uint32_t> listed) {
  walk(listed, [&](uint32_t pid, std::optional<ProgramMark> known) {
    return known ? known : read_(pid);
  });
}

void ExecMarks::refresh(std::span<const uint32_t> pids) {
  for (uint32_t pid : pids) {
    auto at = std::lower_bound(known_.begin(), known_.end(), pid,
                               [](const Known& k, uint32_t p) { return k.pid < p; });
    std::optional<ProgramMark> mark = read_(pid);
    if (at != known_.end() && at->pid == pid) {
      if (mark) {
        at->mark = *mark;
      } else {
        known_.erase(at);
      }
    } else if (mark) {
      known_.insert(at, {pid, *mark});
    }
  }
}

void ExecMarks::compare(std::span<const uint32_t> listed, std::vector<uint32_t>& changed) {
  walk(listed, [&](uint32_t pid, std::optional<ProgramMark> known) {
    std::optional<ProgramMark> now = read_(pid);
    if (now && known && another_program(*known, *now)) changed.push_back(pid);
    return now;
  });
}

}  // namespace brevant::platform::linux_backend
