// The programs the watch cycle follows, which of them still need their command line read, and
// a program's ancestry as case evidence.
#include <algorithm>
#include <cmath>

#include "base/clip_text.h"
#include "base/unicode.h"
#include "watch/state/watch_state.h"

namespace brevant {
namespace {

constexpr int64_t kFiletimeOf1970 = 116444736000000000;
constexpr double kFiletimeUnitsPerSecond = 10000000.0;
constexpr std::size_t kChainLength = 6;

// Whole seconds from the image file's creation to `now`, never below 0; nothing when the file
// cannot be examined or says it was made before 1970.
std::optional<double> image_file_age(const std::string& path, double now) {
  if (path.empty()) return std::nullopt;
  Result<platform::FileInfo> info = platform::files().stat(path, true);
  if (!info || info->kind == platform::FileKind::missing || !info->created) return std::nullopt;
  if (*info->created < kFiletimeOf1970) return std::nullopt;
  const double created =
      static_cast<double>(*info->created - kFiletimeOf1970) / kFiletimeUnitsPerSecond;
  const double age = std::trunc(now - created);
  return age > 0 ? age : 0.0;
}

TrackedProgram new_tracked_program(const ProcessEntry& row, double now) {
  TrackedProgram program;
  program.file_age = image_file_age(row.path, now);
  program.name = row.name;
  program.path = row.path;
  program.start = row.start;
  program.pid = row.pid;
  program.parent = row.parent;
  program.first_seen = now;
  program.last_seen = now;
  program.exec_mark = row.exec_mark;
  return program;
}

// The record of the row's process, appended when there is none.
TrackedProgram& record_of(WatchState& state, const ProcessEntry& row, double now) {
  auto found = std::ranges::find_if(state.tracked, [&](const TrackedProgram& program) {
    return program.pid == row.pid && program.start == row.start;
  });
  if (found != state.tracked.end()) return *found;
  state.tracked.push_back(new_tracked_program(row, now));
  return state.tracked.back();
}

void fill_tracked(TrackedProgram& program, std::string_view parent_name,
                  const std::optional<std::string>& command_line, double now) {
  if (program.parent_name.empty()) program.parent_name = parent_name;
  if (command_line && !program.cmdline) program.cmdline = *command_line;
  program.last_seen = now;
}

bool needs_command_line(const TrackedProgram& program) {
  if (program.cmdline) return false;
  const std::string name = to_lower(program.name);
  return is_script_or_download_tool(name) || RECON_TOOLS.contains(name) ||
         INTERPRETER_PREFIXES.starts(name);
}

}  // namespace

void note_tracked(WatchState& state, const ProcessEntry& row, std::string_view parent_name,
                  const std::optional<std::string>& command_line, double now) {
  fill_tracked(record_of(state, row, now), parent_name, command_line, now);
}

void note_tracked(WatchState& state, const ProcessStart& row, std::string_view parent_name,
                  const std::optional<std::string>& command_line, double now) {
  ProcessEntry entry{row.name, row.path, row.start, row.pid, row.parent, row.exec_mark};
  TrackedProgram& program = record_of(state, entry, now);
  if (platform::is_other_program(program.exec_mark, row.exec_mark)) {
    renew_tracked(program, entry, std::nullopt, now);
  }
  if (row.program_pid != 0) program.program_of = {row.program_pid, row.program_start};
  // The origin the start was judged with, unless the records gave one already.
  if (!row.origin.empty() && !program.origin_by_records) {
    program.origin = row.origin;
    program.origin_pid = row.origin_pid;
    program.origin_by_records = row.origin_by_records;
  }
  fill_tracked(program, parent_name, command_line, now);
}

void renew_tracked(TrackedProgram& program, const ProcessEntry& row,
                   const std::optional<std::string>& command_line, double now) {
  TrackedProgram renewed = new_tracked_program(row, now);
  renewed.parent_name = std::move(program.parent_name);
  renewed.cmdline = command_line;
  program = std::move(renewed);
}

std::vector<uint32_t> recon_processes(std::span<const TrackedProgram> tracked, std::size_t max) {
  std::vector<uint32_t> pids;
  for (const TrackedProgram& program : tracked) {
    if (pids.size() >= max) break;
    if (needs_command_line(program)) pids.push_back(program.pid);
  }
  return pids;
}

Json process_chain(uint32_t pid, uint64_t start, uint32_t parent,
                   const std::vector<ProcessEntry>& rows) {
  Json chain = Json::array();
  std::set<uint32_t> seen{pid};
  uint32_t current = parent;
  uint64_t child_start = start;
  while (chain.size() < kChainLength) {
    auto row = std::ranges::find(rows, current, &ProcessEntry::pid);
    if (row == rows.end() || seen.contains(current) || current == 0) break;
    // A parent id outlives its process: a row that started after the child is another
    // program that took the id over, not an ancestor. Unknown starts (0) are not compared.
    if (row->start != 0 && child_start != 0 && row->start > child_start) break;
    seen.insert(current);
    chain.push_back(Json{{"name", clip_text(row->name, 80)}, {"path", clip_text(row->path, 300)}});
    current = row->parent;
    child_start = row->start;
  }
  return chain;
}

}  // namespace brevant
