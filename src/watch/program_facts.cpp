// What the cycle learns about one program before scoring it: its parent, the first ancestor
// above a chain of shells, the command streams per launcher with the findings that tell an
// automated operator, its endpoint names, and the process view itself.
#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "base/unicode.h"
#include "net/net.h"
#include "score/score.h"
#include "watch/engine_parts.h"

namespace brevant {
namespace {

constexpr std::size_t kStreamCommandChars = 400;
constexpr std::size_t kMaxStreamCommands = 64;
constexpr double kWindowSeconds = 180;
constexpr double kDuplicateSeconds = 3;

// The running parent of a row: its parent id's first row, unless that started after it.
const ProcessEntry* running_parent(const CycleContext& cycle, uint32_t parent, uint64_t start) {
  const ProcessEntry* row = cycle.row(parent);
  return row != nullptr && is_child_of(start, row->start) ? row : nullptr;
}

// The command line with its white-space runs made single blanks, cut to 400 characters.
std::string stream_text(std::string_view command_line) {
  std::string text;
  std::size_t chars = 0;
  bool blank = false;
  for (std::size_t pos = 0; pos < command_line.size() && chars < kStreamCommandChars;) {
    std::size_t begin = pos;
    char32_t c = next_char(command_line, pos);
    if (is_white_space(c)) {
      blank = !text.empty();
      continue;
    }
    if (blank) {
      text.push_back(' ');
      blank = false;
      if (++chars == kStreamCommandChars) break;
    }
    text.append(command_line.substr(begin, pos - begin));
    ++chars;
  }
  return text;
}

CommandStream& stream_of(WatchState& state, uint32_t launcher) {
  for (CommandStream& stream : state.command_streams) {
    if (stream.launcher == launcher) return stream;
  }
  state.command_streams.push_back(CommandStream{launcher, {}});
  return state.command_streams.back();
}

void note_command(WatchState& state, TrackedProgram& program, uint32_t launcher) {
  if (program.stream_noted || !program.cmdline || program.cmdline->empty()) return;
  program.stream_noted = true;
  auto& commands = stream_of(state, launcher).commands;
  commands.emplace_back(program.first_seen, stream_text(*program.cmdline));
  if (commands.size() > kMaxStreamCommands) {
    commands.erase(commands.begin(),
                   commands.end() - static_cast<std::ptrdiff_t>(kMaxStreamCommands));
  }
}

int64_t whole_span(double seconds) {
  if (!(seconds < 9223372036854775807.0)) return std::numeric_limits<int64_t>::max();
  return std::max<int64_t>(static_cast<int64_t>(seconds), 1);
}

// Neighbouring commands that differ but share at least 60% of their tokens.
int64_t similar_pairs(const std::vector<const std::pair<double, std::string>*>& window) {
  int64_t similar = 0;
  for (std::size_t i = 1; i < window.size(); ++i) {
    const std::string& first = window[i - 1]->second;
    const std::string& second = window[i]->second;
    if (first == second) continue;
    std::set<std::string> a = command_tokens(first);
    std::set<std::string> b = command_tokens(second);
    if (a.empty() || b.empty()) continue;
    std::size_t shared = 0;
    for (const std::string& token : a) shared += b.contains(token) ? 1 : 0;
    std::size_t all = a.size() + b.size() - shared;
    if (shared * 5 >= all * 3) ++similar;
  }
  return similar;
}

// The same command again within 3 seconds of its last run.
int64_t quick_repeats(const std::vector<const std::pair<double, std::string>*>& window) {
  int64_t repeats = 0;
  std::map<std::string_view, double> last;
  for (const auto* command : window) {
    auto seen = last.find(command->second);
    if (seen != last.end() && command->first - seen->second <= kDuplicateSeconds) ++repeats;
    last[command->second] = command->first;
  }
  return repeats;
}

// The parent, and the walk up through shells and launchers to the program's origin, the same
// walk that gave a start its origin when it was judged. An origin the records of the starts gave
// stays: the parents the system shows now may no longer lead there (a loop a request left behind
// runs under the system's first process), and the cycle must reach the start's verdict.
void find_origin(CycleContext& cycle, TrackedProgram& program, ProgramFacts& facts) {
  const ProcessEntry* parent = running_parent(cycle, program.parent, program.start);
  if (parent != nullptr) {
    program.parent_name = parent->name;
    facts.parent_text = parent->name;
  } else if (!program.parent_name.empty()) {
    facts.parent_text = program.parent_name;
  }
  facts.launcher = program.parent;
  if (!facts.parent_text) return;
  if (program.origin_by_records) {
    facts.launcher = program.origin_pid;
    return;
  }

  ProcessStart walked;
  walked.pid = program.program_of.first != 0 ? program.program_of.first : program.pid;
  walked.start = program.program_of.first != 0 ? program.program_of.second : program.start;
  walked.parent = program.parent;
  LookNow in_table = [&cycle](uint32_t pid) -> std::optional<RunningProcess> {
    const ProcessEntry* row = cycle.row(pid);
    if (row == nullptr) return std::nullopt;
    return RunningProcess{row->name, row->start, row->parent};
  };
  std::optional<StartOrigin> origin = start_origin(cycle.state.lineage.get(), walked, in_table);
  if (!origin) return;
  program.origin = std::move(origin->name);
  program.origin_pid = origin->pid;
  program.origin_by_records = origin->by_records;
  facts.launcher = origin->pid;
}

std::vector<std::string> endpoint_names(const TrackedProgram& program) {
  std::vector<std::string> names;
  for (const RemoteEndpoint& end : program.remotes) {
    if (!is_public_address(end.address)) continue;
    names.push_back(end.names.empty() ? end.address : end.names.front());
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

}  // namespace

std::vector<AgentFinding> agent_findings(
    const std::vector<std::pair<double, std::string>>& commands, double now) {
  std::vector<const std::pair<double, std::string>*> window;
  for (const auto& command : commands) {
    if (now - command.first <= kWindowSeconds && !command.second.empty()) {
      window.push_back(&command);
    }
  }
  if (window.empty()) return {};

  std::set<std::string_view> distinct;
  double lowest = window.front()->first, highest = lowest;
  for (const auto* command : window) {
    distinct.insert(command->second);
    lowest = std::min(lowest, command->first);
    highest = std::max(highest, command->first);
  }
  auto d = static_cast<int64_t>(distinct.size());

  std::vector<AgentFinding> findings;
  if (d >= 6) findings.push_back({"agent_command_stream", {d, whole_span(highest - lowest)}});
  if (int64_t similar = similar_pairs(window); similar >= 3) {
    findings.push_back({"agent_retry_variation", {similar}});
  }
  if (int64_t repeats = quick_repeats(window); repeats >= 2 && d >= 4) {
    findings.push_back({"agent_parallel_duplicates", {repeats}});
  }
  return findings;
}

ProgramFacts program_facts(CycleContext& cycle, TrackedProgram& program) {
  ProgramFacts facts;
  find_origin(cycle, program, facts);
  note_command(cycle.state, program, facts.launcher);
  for (const CommandStream& stream : cycle.state.command_streams) {
    if (stream.launcher == facts.launcher) {
      facts.findings = agent_findings(stream.commands, cycle.now);
      break;
    }
  }
  facts.endpoint_names = endpoint_names(program);
  return facts;
}

ProcessView program_view(const CycleContext& cycle, const TrackedProgram& program,
                         const ProgramFacts& facts, const std::string& key) {
  const WatchState& state = cycle.state;
  ProcessView view;
  view.name = program.name;
  view.path = program.path;
  view.parent_name = facts.parent_text.value_or("");
  view.system = cycle.system;
  view.cmdline = program.cmdline.value_or("");
  if (program.signature)
    view.signature = Signature{program.signature->status, program.signature->signer};
  view.remotes = program.remotes;
  view.contacts = program.contacts;
  view.inbound = program.inbound;
  view.trusted = state.trusted_cases.contains(key);
  if (auto entry = state.baseline.find(key); entry != state.baseline.end()) {
    view.baseline_days = (cycle.now - entry->second.first) / 86400.0;
    if (!facts.endpoint_names.empty()) {
      const auto& known = entry->second.remotes;
      std::size_t found = 0;
      for (const std::string& name : facts.endpoint_names) {
        found += std::find(known.begin(), known.end(), name) != known.end() ? 1 : 0;
      }
      view.baseline_overlap = static_cast<double>(found) / facts.endpoint_names.size();
    }
  }
  view.file_age = program.file_age;
  view.origin = program.origin;
  view.agent = facts.findings;
  view.exits = state.tor_exits;
  view.fleet = state.fleet_indicators;
  view.suspects = state.fleet_suspects;
  return view;
}

}  // namespace brevant
