// A small machine for the watch engine's tests: the fake platform's processes mirrored into a
// snapshot, a watch state over it, a facts store of the test's own and a clock the test sets.
#pragma once

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "fakes/fake_platform.h"
#include "watch/watch.h"
#include "win/win.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace brevant::testing {

inline constexpr double kT0 = 1700000000.0;
inline const std::string kSalt(64, 'a');

// The FILETIME count of a time in seconds since 1970.
inline uint64_t filetime_of(double unix_seconds) {
  return static_cast<uint64_t>((unix_seconds + 11644473600.0) * 10000000.0);
}

struct World {
  explicit World(bool act = true, uint8_t strength = 0)
      : snapshot(std::make_shared<PoisonLock<MachineSnapshot>>()),
        state(new_watch_context(snapshot, act, kSalt, strength, "c:\\windows\\")) {
    fake.clock.set_unix(now);
    state.own_pid = 4242;
    state.own_ancestry = {4242};
  }

  // A process on the fake machine and in the snapshot; it started `age` seconds before now.
  ProcessEntry add(uint32_t pid, uint32_t parent, std::string name, std::string path = "",
                   double age = 10, std::string command_line = "") {
    fakes::FakeProcess p;
    p.pid = pid;
    p.parent = parent;
    p.name = std::move(name);
    p.path = path.empty() ? "C:\\Users\\bob\\" + p.name : std::move(path);
    p.start = filetime_of(now - age);
    p.command_line = std::move(command_line);
    fake.processes.add(p);
    sync();
    return row(pid);
  }

  // The snapshot's process list from the fake's rows, by pid.
  void sync() {
    std::vector<ProcessEntry> rows;
    for (const auto& row :
         fake.processes.list_rows().value_or(std::vector<platform::ProcessRow>{})) {
      auto p = fake.processes.get(row.pid);
      rows.push_back(ProcessEntry{p->name, p->path, p->start, p->pid, p->parent, p->exec_mark});
    }
    std::sort(rows.begin(), rows.end(),
              [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
    snapshot->lock()->processes = std::move(rows);
  }

  ProcessEntry row(uint32_t pid) {
    auto p = fake.processes.get(pid);
    if (!p) throw std::runtime_error("no process " + std::to_string(pid));
    return ProcessEntry{p->name, p->path, p->start, p->pid, p->parent, p->exec_mark};
  }

  // The start the responders see for a process of the fake machine.
  ProcessStart start_of(uint32_t pid, std::string parent_name = "") {
    auto p = fake.processes.get(pid);
    if (!p) throw std::runtime_error("no process " + std::to_string(pid));
    return ProcessStart{p->name,
                        p->path,
                        p->start,
                        p->pid,
                        p->parent,
                        p->command_line.value_or(""),
                        std::move(parent_name),
                        p->exec_mark};
  }

  // The process replaces its program (a Linux exec): same id and start, another image, command
  // line and mark. The snapshot is left as it was copied.
  void exec(uint32_t pid, std::string path, std::string command_line, platform::ExecMark mark) {
    fake.processes.update(pid, [&](fakes::FakeProcess& p) {
      p.path = path;
      p.name = path.substr(path.find_last_of("\\/") + 1);
      p.command_line = command_line;
      p.exec_mark = mark;
    });
  }

  void connect(TcpConnection connection) { snapshot->lock()->connections.push_back(connection); }

  std::vector<Json> cycle(StartQueue starts = {}) { return watch_cycle(state, now, starts, facts); }

  void advance(double seconds) {
    now += seconds;
    fake.clock.set_unix(now);
  }

  int suspends(uint32_t pid) {
    auto p = fake.processes.get(pid);
    return p ? p->suspend_count : -1;
  }

  fakes::FakePlatform fake;
  double now = kT0;
  std::shared_ptr<PoisonLock<MachineSnapshot>> snapshot;
  WatchState state;
  FactsStore facts;
};

}  // namespace brevant::testing
