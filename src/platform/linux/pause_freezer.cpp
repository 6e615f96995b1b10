/*
 * Pauses processes by moving them into a frozen cgroup and releases them by moving them out, using
 * only /proc and the cgroup files. The mount table yields the hierarchy, and a FreezeGroup built
 * on it keeps a cgroup of its own with a frozen child below. Where a process sits is read afresh
 * from the kernel; the group remembers only whether its cgroups are made and frozen. It stores no
 * origins, so a caller has to read one with cgroup_of before freeze and hand it to thaw.
 */
#include "platform/linux/pause_freezer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>

namespace brevant::platform::linux_backend {
namespace {

// The longest cgroup path of origin that is taken from the paused-programs file; the kernel's
// own path limit.
constexpr std::size_t kMaxCgroupPath = 4096;
// The name of the frozen cgroup under the agent's.
constexpr std::string_view kPausedName = "paused";
// How much of a cgroup's list of processes is read at most.
constexpr std::size_t kMaxProcsBytes = 1 << 20;

// A file that cannot be opened gives the same empty text as an empty file. The limit is tested
// before each read, so the text can pass it by up to 4095 bytes.
std::string read_small_file(const std::string& path, std::size_t most) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buffer[4096];
  while (text.size() < most) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

// Cgroup files take each write as one whole command, so a short write counts as failure and is not
// continued. Without O_CREAT, a missing control file fails too.
bool write_text(const std::string& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t put;
  do {
    put = ::write(fd, text.data(), text.size());
  } while (put < 0 && errno == EINTR);
  ::close(fd);
  return put == static_cast<ssize_t>(text.size());
}

// The mount table's escapes (\040 for a blank) undone.
std::string unescaped(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      int value = 0;
      auto [end, error] = std::from_chars(field.data() + i + 1, field.data() + i + 4, value, 8);
      // Only an escape whose three characters all parse is replaced: "\040" gives 32, a blank.
      // Otherwise the backslash is copied as it stands.
      if (error == std::errc() && end == field.data() + i + 4) {
        out.push_back(static_cast<char>(value));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

bool has_option(std::string_view options, std::string_view wanted) {
  while (!options.empty()) {
    std::size_t comma = options.find(',');
    // Whole items are compared: "freezer" is found in "rw,freezer" but not in "rw,freezer2".
    if (options.substr(0, comma) == wanted) return true;
    if (comma == std::string_view::npos) break;
    options.remove_prefix(comma + 1);
  }
  return false;
}

std::vector<uint32_t> pids_in(const std::string& procs_file) {
  std::vector<uint32_t> pids;
  std::istringstream lines(read_small_file(procs_file, kMaxProcsBytes));
  std::string line;
  while (std::getline(lines, line)) {
    uint32_t pid = 0;
    auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), pid);
    if (error == std::errc() && pid > 0) pids.push_back(pid);
  }
  return pids;
}

}  // namespace

std::vector<FreezerMount> freezer_mounts() {
  std::optional<FreezerMount> v1, v2;
  std::ifstream table("/proc/self/mountinfo");
  std::string line;
  while (std::getline(table, line)) {
    // "36 25 0:31 / /sys/fs/cgroup/freezer rw,relatime shared:13 - cgroup cgroup rw,freezer"
    std::size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    // The number of optional fields before the dash varies, so the part after it is parsed from
    // its own start.
    std::istringstream head(line.substr(0, dash)), tail(line.substr(dash + 3));
    std::string id, parent, device, root, point, type, source, options;
    if (!(head >> id >> parent >> device >> root >> point) || !(tail >> type >> source >> options))
      continue;
    // Only a mount of the hierarchy's root names cgroups as /proc/<pid>/cgroup does.
    if (root != "/") continue;
    if (type == "cgroup" && has_option(options, "freezer") && !v1) {
      v1 = FreezerMount{unescaped(point), true};
    } else if (type == "cgroup2" && !v2) {
      v2 = FreezerMount{unescaped(point), false};
    }
  }
  std::vector<FreezerMount> mounts;
  // find_freezer takes the front one by default, so the v1 mount has to come first.
  if (v1) mounts.push_back(*v1);
  if (v2) mounts.push_back(*v2);
  return mounts;
}

std::optional<FreezerMount> find_freezer() {
  const char* chosen = std::getenv("BREVANT_PAUSE_HOLD");
  std::string_view hold = chosen == nullptr ? "" : chosen;
  if (hold == "tracer") return std::nullopt;
  std::vector<FreezerMount> mounts = freezer_mounts();
  if (mounts.empty()) return std::nullopt;
  // With no v2 mount this falls through to the v1 freezer.
  if (hold == "cgroup2") {
    for (const FreezerMount& mount : mounts)
      if (!mount.v1) return mount;
  }
  return mounts.front();
}

std::optional<std::string> cgroup_of(const FreezerMount& mount, uint32_t pid) {
  std::istringstream lines(read_small_file("/proc/" + std::to_string(pid) + "/cgroup", 65536));
  std::string line;
  while (std::getline(lines, line)) {
    // "6:freezer:/a/b" in v1, "0::/a/b" for the v2 hierarchy.
    std::size_t first = line.find(':');
    std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    // For "6:freezer:/a/b" the colons are at 1 and 9, which leaves "freezer" here and "/a/b" as
    // the path. Later colons belong to the path.
    std::string_view controllers = std::string_view(line).substr(first + 1, second - first - 1);
    bool wanted = mount.v1 ? has_option(controllers, "freezer")
                           : line.compare(0, first, "0") == 0 && controllers.empty();
    if (wanted) return line.substr(second + 1);
  }
  return std::nullopt;
}

bool plain_cgroup_path(const std::string& origin) {
  if (origin.empty() || origin.front() != '/' || origin.size() > kMaxCgroupPath) return false;
  if (origin.find('\0') != std::string::npos) return false;
  if (origin == "/") return true;
  // "/a/b" passes as "a" and "b"; "/a/" fails on the empty part after its last slash.
  std::string_view rest = std::string_view(origin).substr(1);
  for (;;) {
    std::size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

FreezeGroup::FreezeGroup(FreezerMount mount, std::string name)
    : mount_(std::move(mount)), name_(std::move(name)) {}

// Written just as /proc/<pid>/cgroup shows it, because holds and thaw compare the two as text.
std::string FreezeGroup::paused_path() const {
  return "/" + name_ + "/" + std::string(kPausedName);
}

bool FreezeGroup::make() {
  std::string own = mount_.root + "/" + name_;
  std::string paused = mount_.root + paused_path();
  // Cgroups left from an earlier run are taken over, and the frozen state is written to them
  // again.
  if (::mkdir(own.c_str(), 0700) != 0 && errno != EEXIST) return false;
  if (::mkdir(paused.c_str(), 0700) != 0 && errno != EEXIST) return false;
  // Frozen while empty: whatever moves in from then on is frozen by the move itself.
  made_ = mount_.v1 ? write_text(paused + "/freezer.state", "FROZEN")
                    : write_text(paused + "/cgroup.freeze", "1");
  return made_;
}

bool FreezeGroup::move(const std::string& cgroup, uint32_t pid) const {
  std::string folder = cgroup == "/" ? mount_.root : mount_.root + cgroup;
  return write_text(folder + "/cgroup.procs", std::to_string(pid));
}

bool FreezeGroup::freeze(uint32_t pid) {
  // Asked of the kernel before made_ is looked at, so a process already held needs no second move,
  // even with a new FreezeGroup.
  if (holds(pid)) return true;
  if (!made_ && !make()) return false;
  if (move(paused_path(), pid)) return true;
  // Made again where another took it away meanwhile (`forget` removes it once empty).
  made_ = false;
  return make() && move(paused_path(), pid);
}

bool FreezeGroup::holds(uint32_t pid) const {
  std::optional<std::string> now = cgroup_of(mount_, pid);
  return now && *now == paused_path();
}

PutBack FreezeGroup::thaw(uint32_t pid, const std::string& origin) {
  std::optional<std::string> now = cgroup_of(mount_, pid);
  if (!now) return PutBack::gone;
  if (*now != paused_path()) return PutBack::origin;
  std::string place = plain_cgroup_path(origin) ? origin : "/";
  for (;;) {
    // Never back into the agent's own cgroups: the nearest ancestor outside them.
    bool own = place == "/" + name_ || place.starts_with("/" + name_ + "/");
    // For "/a/b" the tries are "/a/b", "/a", then "/". The slash in the prefix test keeps a
    // sibling whose name merely starts with name_ from counting as the agent's own.
    if (!own && move(place, pid)) return PutBack::origin;
    if (place == "/") break;
    std::size_t slash = place.rfind('/');
    place = slash == 0 ? "/" : place.substr(0, slash);
  }
  if (move("/" + name_, pid)) return PutBack::thawed;
  // A failed move may just mean that the process ended meanwhile, so its cgroup is read once more.
  return cgroup_of(mount_, pid) ? PutBack::frozen : PutBack::gone;
}

std::vector<uint32_t> FreezeGroup::members() const {
  return pids_in(mount_.root + paused_path() + "/cgroup.procs");
}

void FreezeGroup::remove_if_empty() {
  std::string own = mount_.root + "/" + name_;
  std::string paused = mount_.root + paused_path();
  // The child goes first, since a cgroup with a child cannot be removed. The kernel also refuses
  // rmdir while a process sits inside, which covers one that moves in after the list was read.
  // Clearing made_ has the next freeze build both again.
  if (pids_in(paused + "/cgroup.procs").empty() && ::rmdir(paused.c_str()) == 0) made_ = false;
  if (pids_in(own + "/cgroup.procs").empty()) (void)::rmdir(own.c_str());
}

}  // namespace brevant::platform::linux_backend
