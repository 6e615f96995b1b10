#include "platform/linux/task_records.h"

#include <linux/perf_event.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <string_view>

#include "platform/linux/proc_files.h"
#include "platform/linux/whole_file.h"

namespace brevant::platform::linux_backend {
namespace {

constexpr const char* kOnlineProcessors = "/sys/devices/system/cpu/online";
// The list is a line of ranges ("0-3,6\n"); anything longer is not one.
constexpr std::size_t kOnlineListLimit = 512;

std::optional<std::string> read_online_list() {
  return read_whole_file(kOnlineProcessors, kOnlineListLimit);
}

bool whole_number(std::string_view text, int& out) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size();
}

// The processor numbers of such a list, at most `limit`; nothing for another shape or more.
std::optional<std::vector<int>> processors_of(std::string_view list, std::size_t limit) {
  while (!list.empty() && (list.back() == '\n' || list.back() == ' ')) list.remove_suffix(1);
  std::vector<int> numbers;
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view range = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    std::size_t dash = range.find('-');
    int first = 0, last = 0;
    if (!whole_number(range.substr(0, dash), first) ||
        !whole_number(dash == std::string_view::npos ? range : range.substr(dash + 1), last) ||
        last < first || static_cast<std::size_t>(last - first) >= limit) {
      return std::nullopt;
    }
    for (int cpu = first; cpu <= last; ++cpu) numbers.push_back(cpu);
    if (numbers.size() > limit) return std::nullopt;
  }
  if (numbers.empty()) return std::nullopt;
  return numbers;
}

// An event on one processor that writes only the task records. The kernel's wake-ups of a reader
// are left rare: nobody waits on them.
int open_task_event(int cpu) {
  perf_event_attr attr{};
  attr.size = sizeof attr;
  attr.type = PERF_TYPE_SOFTWARE;
  attr.config = PERF_COUNT_SW_DUMMY;
  attr.task = 1;
  attr.watermark = 1;
  attr.wakeup_watermark = 1u << 20;
  return static_cast<int>(::syscall(SYS_perf_event_open, &attr, -1, cpu, -1, PERF_FLAG_FD_CLOEXEC));
}

}  // namespace

TaskRecords::~TaskRecords() {
  close_all();
}

void TaskRecords::close_all() {
  for (auto [address, size] : maps_) ::munmap(address, size);
  for (int fd : events_) ::close(fd);
  maps_.clear();
  events_.clear();
}

bool TaskRecords::open() {
  std::optional<std::string> online = read_online_list();
  std::optional<std::vector<int>> processors;
  if (online) processors = processors_of(*online, kMaxProcessors);
  if (!processors) return false;
  // The page the kernel keeps the write position in, and one for the records.
  std::size_t size = 2 * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  for (int cpu : *processors) {
    int fd = open_task_event(cpu);
    if (fd < 0) return false;
    events_.push_back(fd);
    void* address = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (address == MAP_FAILED) return false;
    maps_.emplace_back(address, size);
  }
  online_ = std::move(*online);
  checked_at_ms_ = monotonic_ms();
  return true;
}

bool TaskRecords::processors_unchanged() {
  uint64_t now = monotonic_ms();
  if (now - checked_at_ms_ < kProcessorCheckMs) return true;
  checked_at_ms_ = now;
  std::optional<std::string> online = read_online_list();
  return online && *online == online_;
}

std::optional<uint64_t> TaskRecords::written() {
  if (unavailable_) return std::nullopt;
  if (maps_.empty() && !open()) {
    close_all();
    unavailable_ = true;
    return std::nullopt;
  }
  if (!processors_unchanged()) {
    close_all();
    return std::nullopt;
  }
  uint64_t total = 0;
  for (auto [address, size] : maps_) {
    const auto* page = static_cast<const perf_event_mmap_page*>(address);
    total += __atomic_load_n(&page->data_head, __ATOMIC_ACQUIRE);
  }
  return total;
}

}  // namespace brevant::platform::linux_backend
