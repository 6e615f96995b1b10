#include "platform/linux/proc_files.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "platform/filetime.h"
#include "platform/linux/kernel_numbers.h"

namespace brevant::platform::linux_backend {
namespace {

// The kernel's task flag for a thread that is ending.
constexpr uint64_t kExiting = 0x4;
// The kernel's task flag for a process that forked and has not executed a program since.
constexpr uint64_t kForkedNoExec = 0x40;
// The kernel's task flag for a program whose layout its exec randomised: left out when address
// randomisation is off for the process (its personality) or for the machine.
constexpr uint64_t kRandomizedLayout = 0x400000;
// A command line longer than this is cut; callers keep far less.
constexpr std::size_t kCommandLineLimit = 128 * 1024;

// Reads at most `size` bytes of a file into `buffer`; the count, or nothing on failure.
std::optional<std::size_t> read_small(const char* path, char* buffer, std::size_t size) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(fd, buffer + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return done;
}

// "/proc/<pid>/<leaf>" without allocating.
struct ProcPath {
  char text[64];
  ProcPath(uint32_t pid, const char* leaf) {
    char* end = text + sizeof text;
    char* p = text;
    std::memcpy(p, "/proc/", 6);
    p += 6;
    p = std::to_chars(p, end, pid).ptr;
    *p++ = '/';
    std::size_t n = std::strlen(leaf);
    std::memcpy(p, leaf, n);
    p[n] = '\0';
  }
};

// The stat fields (counted from the state, 0) that hold the program's layout in memory: the
// code's start and end and the stack's start, then the data, heap, arguments and environment.
constexpr int kFirstCodeField = 23, kLastCodeField = 25;
constexpr int kFirstDataField = 42, kLastLayoutField = 48;
constexpr bool is_layout_field(int index) {
  return (index >= kFirstCodeField && index <= kLastCodeField) ||
         (index >= kFirstDataField && index <= kLastLayoutField);
}

// Folds the layout fields' texts into one mark (FNV-1a); 0 when every field is 0 or missing,
// which is how the kernel shows facts it hides from the reader.
class ExecMarkDigest {
 public:
  ExecMarkDigest() = default;
  // Goes on from a mark made before.
  explicit ExecMarkDigest(uint64_t mark) : hash_(mark), seen_(mark != 0) {}

  void add(std::string_view field) {
    if (field != "0") seen_ = true;
    add_bytes(field);
    hash_ = (hash_ ^ ' ') * kPrime;
  }
  void add_bytes(std::string_view bytes) {
    for (char c : bytes) hash_ = (hash_ ^ static_cast<unsigned char>(c)) * kPrime;
  }
  uint64_t mark() const { return seen_ && hash_ != 0 ? hash_ : 0; }

 private:
  static constexpr uint64_t kPrime = 1099511628211u;
  uint64_t hash_ = 14695981039346656037u;
  bool seen_ = false;
};

// The kernel lists its own entries of /proc below this position and the processes from it on,
// beginning with "self": reading from there skips some sixty entries on every listing. When the
// first entry read from there is not "self", the layout is another and the folder is read whole.
constexpr off_t kFirstProcessEntry = 256;

uint64_t ticks_per_second() {
  long ticks = ::sysconf(_SC_CLK_TCK);
  return ticks > 0 ? static_cast<uint64_t>(ticks) : 100;
}

}  // namespace

uint64_t ticks_to_filetime(uint64_t ticks) {
  static const uint64_t boot = boot_filetime(BootTimeSources{});
  static const uint64_t per_tick = kFiletimePerSecond / ticks_per_second();
  return boot + ticks * per_tick;
}

std::optional<TaskCounts> parse_task_counts(std::string_view line) {
  std::size_t slash = line.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(slash + 1);
  if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
  std::size_t blank = rest.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  TaskCounts counts;
  if (!whole_number(rest.substr(0, blank), counts.tasks) ||
      !whole_number(rest.substr(blank + 1), counts.last_pid)) {
    return std::nullopt;
  }
  return counts;
}

uint64_t monotonic_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1'000'000;
}

ProcPidReader::ProcPidReader(ProcPidSources sources)
    : sources_(std::move(sources)),
      recorded_([folder = sources_.folder](uint32_t pid) { return end_seen(folder, pid); }) {}

ProcPidReader::~ProcPidReader() {
  if (fd_ >= 0) ::close(fd_);
  if (loadavg_fd_ >= 0) ::close(loadavg_fd_);
}

std::optional<TaskCounts> ProcPidReader::read_task_counts() {
  if (sources_.task_records) {
    if (std::optional<uint64_t> records = sources_.task_records()) {
      return TaskCounts{.records = records};
    }
  }
  if (loadavg_fd_ < 0) {
    loadavg_fd_ = ::open((sources_.folder + "/loadavg").c_str(), O_RDONLY | O_CLOEXEC);
  }
  if (loadavg_fd_ < 0) return std::nullopt;
  char line[128];
  ssize_t n = ::pread(loadavg_fd_, line, sizeof line, 0);
  if (n <= 0) return std::nullopt;
  return parse_task_counts(std::string_view(line, static_cast<std::size_t>(n)));
}

bool ProcPidReader::open_folder() {
  if (fd_ >= 0) return true;
  fd_ = ::open(sources_.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) return false;
  // The last pid is the one of this process's pid namespace; the ids can be followed only in
  // a /proc that numbers processes the same way, where "self" is this process's own id.
  char self[24];
  ssize_t n = ::readlinkat(fd_, "self", self, sizeof self);
  char own[24];
  std::size_t own_size =
      static_cast<std::size_t>(std::to_chars(own, own + sizeof own, ::getpid()).ptr - own);
  own_namespace_ =
      n > 0 && static_cast<std::size_t>(n) == own_size && std::memcmp(self, own, own_size) == 0;
  return true;
}

bool ProcPidReader::may_reuse(const std::optional<TaskCounts>& counts) {
  if (!counts || counts != counts_) return false;
  uint64_t now = sources_.now_ms();
  if (now - listed_at_ms_ >= kMaxListAgeMs) return false;
  if (now < doubt_until_ms_ && reuses_ >= kMaxListReuses) return false;
  if (under_way_.any_shows(fd_, now)) {
    counts_.reset();  // the caller's next `read` lists too
    return false;
  }
  return true;
}

bool ProcPidReader::unchanged() {
  latest_ = read_task_counts();
  if (!may_reuse(latest_)) return false;
  latest_.reset();
  ++reuses_;
  return true;
}

void ProcPidReader::take_list_changes(const std::optional<TaskCounts>& counts) {
  changes_.clear();
  bool whole =
      counts && counts->records && sources_.list_changes && sources_.list_changes(changes_);
  if (!whole) recorded_.lose();
}

bool ProcPidReader::may_follow_records() {
  return recorded_.follows() && !listing_owed_ && sources_.now_ms() - listed_at_ms_ < kMaxListAgeMs;
}

bool ProcPidReader::read(std::vector<uint32_t>& out) {
  // Read before the folder: a task given its id after this moves the counts for the next call.
  // Those `unchanged` found moved serve as well, read a moment earlier still.
  std::optional<TaskCounts> counts = std::exchange(latest_, std::nullopt);
  if (!counts) counts = read_task_counts();
  take_list_changes(counts);
  if (may_follow_records()) {
    recorded_.apply(changes_);
    counts_ = counts;
    ++reuses_;
    out.insert(out.end(), recorded_.pids().begin(), recorded_.pids().end());
    return true;
  }
  if (may_reuse(counts)) {
    ++reuses_;
    out.insert(out.end(), recorded_.pids().begin(), recorded_.pids().end());
    return true;
  }
  counts_.reset();
  if (!open_folder()) return false;
  std::vector<uint32_t> listed;
  listed.reserve(recorded_.pids().size() + 64);
  bool self_first = false;
  bool done = read_from(kFirstProcessEntry, listed, self_first) && self_first;
  if (!done) {
    listed.clear();
    done = read_from(0, listed, self_first);
  }
  if (!done) {
    // A handle that fails is opened afresh next time.
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  if (!std::is_sorted(listed.begin(), listed.end())) std::sort(listed.begin(), listed.end());
  keep_listing(std::move(listed), counts);
  out.insert(out.end(), recorded_.pids().begin(), recorded_.pids().end());
  uint64_t now = sources_.now_ms();
  if (note_listing(counts, now)) counts_ = counts;
  listed_at_ms_ = now;
  reuses_ = 0;
  listing_owed_ = false;
  ++listings_;
  return true;
}

void ProcPidReader::keep_listing(std::vector<uint32_t>&& listed,
                                 std::optional<TaskCounts>& counts) {
  after_.clear();
  bool after_whole = false;
  if (counts && counts->records && sources_.list_changes && own_namespace_) {
    // What was made while the folder was read, recorded after it showed there.
    std::optional<uint64_t> records = sources_.task_records();
    after_whole = records && sources_.list_changes(after_);
    if (after_whole) counts = TaskCounts{.records = records};
  }
  if (!recorded_.take_listing(listed, changes_, after_, after_whole)) missed_ = true;
}

bool ProcPidReader::note_listing(const std::optional<TaskCounts>& counts, uint64_t now) {
  if (!counts) {
    listed_last_pid_.reset();
    return false;
  }
  if (counts->records) {
    listed_last_pid_.reset();
    return true;
  }
  UnderWayPids::Noted noted = UnderWayPids::Noted::unknown;
  if (own_namespace_) {
    noted = under_way_.note_listing(fd_, listed_last_pid_, counts->last_pid, recorded_.pids(), now);
  }
  listed_last_pid_ = counts->last_pid;
  if (noted == UnderWayPids::Noted::unknown) doubt_until_ms_ = now + UnderWayPids::kUnderWayLimitMs;
  return noted != UnderWayPids::Noted::relist;
}

bool ProcPidReader::read_from(off_t position, std::vector<uint32_t>& out, bool& self_first) {
  if (::lseek(fd_, position, SEEK_SET) != position) return false;
  self_first = false;
  bool first = true;
  for (;;) {
    ssize_t n = ::getdents64(fd_, buffer_.data(), buffer_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer_.data() + at);
      if (first) self_first = std::strcmp(entry->d_name, "self") == 0;
      first = false;
      if (auto pid = pid_of_entry(entry->d_name)) out.push_back(*pid);
      at += entry->d_reclen;
    }
  }
}

// The mark with the process's command line folded in, read whole in pieces; the mark as it was
// when the line cannot be read (the process is gone).
uint64_t mark_with_command_line(uint64_t mark, uint32_t pid) {
  int fd = ::open(ProcPath(pid, "cmdline").text, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return mark;
  ExecMarkDigest digest(mark);
  char buffer[4096];
  std::size_t total = 0;
  while (total < kCommandLineLimit) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    digest.add_bytes(std::string_view(buffer, static_cast<std::size_t>(n)));
    total += static_cast<std::size_t>(n);
  }
  ::close(fd);
  uint64_t with_line = digest.mark();
  return with_line != 0 ? with_line : mark;
}

std::optional<ProcStat> read_proc_stat(uint32_t pid) {
  char buffer[kStatLimit];
  auto n = read_small(ProcPath(pid, "stat").text, buffer, sizeof buffer);
  if (!n) return std::nullopt;
  std::optional<ProcStat> stat = parse_proc_stat(std::string_view(buffer, *n));
  // Without randomisation two execs of one file with arguments and environment of the same
  // sizes are laid out alike: their command lines tell them apart.
  if (stat && stat->exec_mark != 0 && stat->layout_can_repeat) {
    stat->exec_mark = mark_with_command_line(stat->exec_mark, pid);
  }
  return stat;
}

std::optional<ProcStat> parse_proc_stat(std::string_view line) {
  // The command name sits between the first "(" and the last ")" and may hold either.
  std::size_t open = line.find('(');
  std::size_t close = line.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  ProcStat stat;
  stat.command_name.assign(line.substr(open + 1, close - open - 1));
  // Fields after the name, from 0: state, parent, group, session, tty, tty group, flags, ...,
  // start ticks at 19, the code's start and end and the stack's start at 23-25, the data, heap,
  // arguments and environment at 42-48.
  std::string_view rest = line.substr(close + 1);
  int index = 0;
  bool have_parent = false, have_flags = false, have_start = false;
  ExecMarkDigest layout;
  while (!rest.empty() && index <= kLastLayoutField) {
    std::size_t begin = rest.find_first_not_of(" \n");
    if (begin == std::string_view::npos) break;
    rest.remove_prefix(begin);
    std::size_t end = rest.find_first_of(" \n");
    std::string_view field = rest.substr(0, end);
    rest.remove_prefix(field.size());
    if (index == 0) stat.main_thread_ended = field == "Z" || field == "X";
    if (index == 1) have_parent = whole_number(field, stat.parent);
    if (index == 6) {
      uint64_t flags = 0;
      have_flags = whole_number(field, flags);
      stat.exec_pending = (flags & kForkedNoExec) != 0;
      stat.layout_can_repeat = (flags & kRandomizedLayout) == 0;
      if ((flags & kExiting) != 0) stat.main_thread_ended = true;
    }
    if (index == 17 && !whole_number(field, stat.threads)) stat.threads = 0;
    if (index == 19) {
      uint64_t ticks = 0;
      have_start = whole_number(field, ticks);
      stat.start = ticks_to_filetime(ticks);
    }
    if (is_layout_field(index)) layout.add(field);
    ++index;
  }
  if (!have_parent || !have_flags || !have_start) return std::nullopt;
  stat.exec_mark = layout.mark();
  return stat;
}

std::optional<std::string> read_proc_exe(uint32_t pid, bool* too_long) {
  char buffer[4096];
  ssize_t n = ::readlink(ProcPath(pid, "exe").text, buffer, sizeof buffer);
  if (too_long != nullptr) *too_long = n < 0 && errno == ENAMETOOLONG;
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

std::optional<std::string> read_proc_cmdline(uint32_t pid) {
  std::string text(kCommandLineLimit, '\0');
  auto n = read_small(ProcPath(pid, "cmdline").text, text.data(), text.size());
  if (!n) return std::nullopt;
  text.resize(*n);
  return joined_cmdline(std::move(text));
}

std::string joined_cmdline(std::string text) {
  // Each word ends in a NUL: the last one ends the text, the others become blanks.
  if (!text.empty() && text.back() == '\0') text.pop_back();
  for (char& c : text) {
    if (c == '\0') c = ' ';
  }
  return text;
}

}  // namespace brevant::platform::linux_backend
