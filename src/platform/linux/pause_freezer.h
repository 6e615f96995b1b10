// Pauses that the kernel holds: a paused process goes into a cgroup of the agent's that stays
// frozen, so that no signal, no tracer and no end of the agent lets it run; only a move out of
// that cgroup (a release) does. The v1 freezer hierarchy is used where the machine mounts it (a
// move there changes nothing else of the process), else the cgroup v2 freeze.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace brevant::platform::linux_backend {

// Where a freezer can be written: the hierarchy's mount point and which kind it is.
struct FreezerMount {
  std::string root;  // "/sys/fs/cgroup/freezer"
  bool v1 = true;    // the v1 freezer; else a cgroup v2 hierarchy
};

// Every freezer hierarchy the machine mounts: the v1 freezer's, then cgroup v2's.
std::vector<FreezerMount> freezer_mounts();

// The freezer the machine offers, from the mount table; nothing where there is none, or where
// the setting `BREVANT_PAUSE_HOLD` asks for the tracer hold ("tracer"). "cgroup2" chooses the v2
// freeze where both are mounted.
std::optional<FreezerMount> find_freezer();

// The cgroup of the process in that hierarchy ("/system.slice/x.service"); nothing when it
// cannot be read.
std::optional<std::string> cgroup_of(const FreezerMount& mount, uint32_t pid);

// Where a process put back from a pause ended up.
enum class PutBack {
  origin,  // its cgroup of origin, or the nearest ancestor of it that took it
  thawed,  // none took it: it stays, thawed, in the agent's own cgroup
  frozen,  // it could not be moved at all: still frozen
  gone,    // it has ended
};

// The agent's cgroups of one state folder: `<root>/<name>`, thawed, and under it `paused`, kept
// frozen, into which paused processes go.
class FreezeGroup {
 public:
  FreezeGroup(FreezerMount mount, std::string name);

  const FreezerMount& mount() const { return mount_; }
  // The frozen cgroup's path in the hierarchy ("/<name>/paused").
  std::string paused_path() const;
  // Moves the process into the frozen cgroup (made and frozen first where needed); false when
  // it could not be.
  bool freeze(uint32_t pid);
  // Whether the process sits in the frozen cgroup now.
  bool holds(uint32_t pid) const;
  // Moves the process out of the frozen cgroup into `origin` or its nearest ancestor that takes
  // it (the hierarchy's root where `origin` is empty or not a plain path), else into the
  // agent's thawed cgroup. A process already outside the frozen cgroup is left where it is.
  PutBack thaw(uint32_t pid, const std::string& origin);
  // The processes in the frozen cgroup.
  std::vector<uint32_t> members() const;
  // Removes the agent's cgroups that no process sits in.
  void remove_if_empty();

 private:
  bool make();
  bool move(const std::string& cgroup, uint32_t pid) const;

  FreezerMount mount_;
  std::string name_;
  bool made_ = false;
};

// Whether `origin` is a plain absolute cgroup path: no "." or ".." part, no empty part, no NUL,
// not too long. Origins come from a file, and a move must not leave the hierarchy.
bool plain_cgroup_path(const std::string& origin);

}  // namespace brevant::platform::linux_backend
