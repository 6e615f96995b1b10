#include <algorithm>
#include <unordered_map>

#include "base/poison_lock.h"
#include "base/unicode.h"
#include "win/win.h"

namespace brevant {
namespace {

struct CachedEntry {
  ProcessEntry entry;
  // Read while the process still ran its parent's program: asked about again next time.
  bool exec_pending = false;
};

using ProcessCache = std::unordered_map<uint32_t, CachedEntry>;

PoisonLock<ProcessCache>& process_cache() {
  // Never destroyed: detached threads may list processes while the program ends.
  static PoisonLock<ProcessCache>* const cache = new PoisonLock<ProcessCache>;
  return *cache;
}

}  // namespace

ProcessImage process_image_and_start(uint32_t pid) {
  platform::ImageAndStart image = platform::processes().image_and_start(pid);
  return {decode_lossy(image.path), image.start, image.exec_mark};
}

std::vector<ProcessEntry> list_processes() {
  std::optional<std::vector<platform::ProcessRow>> rows = platform::processes().list_rows();
  if (!rows) return {};

  // The lock is held for the whole walk, so concurrent callers take turns and each reuses what
  // the one before learnt.
  auto cache = process_cache().lock();
  ProcessCache old;
  // After a failed walk the cache may be half-built: start afresh rather than trust it.
  if (!cache.poisoned()) old = std::move(*cache);
  ProcessCache fresh;
  fresh.reserve(rows->size());
  for (platform::ProcessRow& row : *rows) {
    CachedEntry cached;
    cached.entry.name = decode_lossy(row.name);
    cached.entry.pid = row.pid;
    cached.entry.parent = row.parent;
    cached.entry.exec_mark = row.exec_mark;
    auto known = old.find(row.pid);
    // A process that replaced its program may keep its name and parent (a shell running another
    // shell): its mark tells, and its path is read again.
    if (known != old.end() && !known->second.exec_pending &&
        known->second.entry.name == cached.entry.name && known->second.entry.parent == row.parent &&
        !platform::is_other_program(known->second.entry.exec_mark, row.exec_mark)) {
      cached.entry.path = std::move(known->second.entry.path);
      cached.entry.start = known->second.entry.start;
    } else if (row.pid >= kFirstOrdinaryPid) {
      platform::ImageAndStart image = platform::processes().image_and_start(row.pid);
      cached.entry.path = decode_lossy(image.path);
      cached.entry.start = image.start;
      cached.exec_pending = image.exec_pending;
    }
    if (known != old.end()) old.erase(known);
    fresh.insert_or_assign(row.pid, std::move(cached));
  }

  std::vector<ProcessEntry> table;
  table.reserve(fresh.size());
  for (const auto& [pid, cached] : fresh) table.push_back(cached.entry);
  std::sort(table.begin(), table.end(),
            [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
  *cache = std::move(fresh);
  return table;
}

std::vector<uint32_t> snapshot_pids() {
  std::optional<std::vector<uint32_t>> pids = platform::processes().list_pids();
  if (!pids) return {};
  // The system usually lists them in order already; checking is cheaper than sorting.
  if (std::adjacent_find(pids->begin(), pids->end(), std::greater_equal<>()) != pids->end()) {
    std::sort(pids->begin(), pids->end());
    pids->erase(std::unique(pids->begin(), pids->end()), pids->end());
  }
  return std::move(*pids);
}

}  // namespace brevant
