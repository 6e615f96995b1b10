#include "startup_win/held_reads.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "clean_win/held_file_openers.h"
#include "platform/held_files.h"
#include "platform/platform.h"

namespace brevant {
namespace {

std::mutex reads_mutex;
std::map<std::string, std::shared_ptr<HeldFileOpening>> reads;

// The identity of the regular file at the path, found without reading it.
Result<FileIdentity> identity_at(const std::string& path) {
  auto found = find_file_at(path);
  if (!found) return fail(found.error());
  return found->identity;
}

// Waits for the file's holder off the pass, unless it is waited for already.
void start_waiting(const std::string& path) {
  auto identity = identity_at(path);
  if (!identity) return;
  std::lock_guard<std::mutex> hold(reads_mutex);
  if (reads.contains(path) || reads.size() >= kHeldStartupReads) return;
  reads.emplace(path, start_held_file_open(path, *identity));
}

// What a wait that is over opened, when the path still holds that file: its head.
std::optional<Result<std::string>> read_waited(const std::string& path, std::size_t max) {
  std::shared_ptr<HeldFileOpening> opening;
  {
    std::lock_guard<std::mutex> hold(reads_mutex);
    auto found = reads.find(path);
    if (found == reads.end() || !found->second->over()) return std::nullopt;
    opening = std::move(found->second);
    reads.erase(found);
  }
  auto opened = opening->take();
  if (!opened || !*opened) return std::nullopt;
  auto now = identity_at(path);
  if (!now || *now != opening->identity()) return std::nullopt;  // another file: read it anew
  return platform::files().read_entry(***opened, 0, max);
}

}  // namespace

Result<std::string> read_head_or_wait(const std::string& path, std::size_t max) {
  if (auto waited = read_waited(path, max)) return std::move(*waited);
  auto bytes = platform::files().read_range(path, 0, max);
  if (!bytes && platform::is_held_by_another(bytes.error())) start_waiting(path);
  return bytes;
}

void drop_read_held_startup_waits() {
  std::lock_guard<std::mutex> hold(reads_mutex);
  std::erase_if(reads, [](const auto& read) { return read.second->over(); });
}

bool held_startup_reads_ready() {
  std::lock_guard<std::mutex> hold(reads_mutex);
  return std::any_of(reads.begin(), reads.end(),
                     [](const auto& read) { return read.second->over(); });
}

void forget_held_startup_reads() {
  std::lock_guard<std::mutex> hold(reads_mutex);
  reads.clear();
}

}  // namespace brevant
