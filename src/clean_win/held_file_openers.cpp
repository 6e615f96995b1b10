#include "clean_win/held_file_openers.h"

#include <deque>
#include <system_error>
#include <thread>

#include "clean_win/identities.h"
#include "clean_win/moves.h"

namespace brevant {
namespace {

std::mutex queue_mutex;
std::deque<std::shared_ptr<HeldFileOpening>> queued;
std::size_t running = 0;

// The file at the path when it is the one expected, opened by what was found there; the open
// waits for its holder.
Result<std::unique_ptr<platform::OpenEntry>> open_waiting(const HeldFileOpening& opening) {
  auto found = find_file_at(opening.path());
  if (!found) return fail(found.error());
  if (found->identity != opening.identity()) return fail(std::string(kReplacedWhileHeldWhy));
  return platform::files().open_found(*found->file, true);
}

// One opener: takes queued opens until none is left.
void open_queued() {
  while (true) {
    std::shared_ptr<HeldFileOpening> next;
    {
      std::lock_guard<std::mutex> hold(queue_mutex);
      if (queued.empty()) {
        --running;
        return;
      }
      next = std::move(queued.front());
      queued.pop_front();
    }
    next->begin();
    next->finish(open_waiting(*next));
  }
}

}  // namespace

Result<FoundFile> find_file_at(const std::string& path) {
  auto place = split_place(path);
  if (!place) return fail(place.error());
  platform::FileSystem& files = platform::files();
  auto folder = files.open_folder(place->folder, platform::FolderWay::no_links);
  if (!folder) return fail(folder.error());
  auto found = files.find_entry(**folder, place->name);
  if (!found) return fail(found.error());
  auto facts = (*found)->facts();
  if (!facts) return fail(facts.error());
  return FoundFile{std::move(*folder), std::move(*found), identity_of(*facts)};
}

std::optional<Result<std::unique_ptr<platform::OpenEntry>>> HeldFileOpening::take() {
  std::lock_guard<std::mutex> hold(mutex_);
  return std::exchange(result_, std::nullopt);
}

bool HeldFileOpening::over() {
  std::lock_guard<std::mutex> hold(mutex_);
  return result_.has_value();
}

void HeldFileOpening::finish(Result<std::unique_ptr<platform::OpenEntry>> result) {
  std::lock_guard<std::mutex> hold(mutex_);
  result_ = std::move(result);
}

std::shared_ptr<HeldFileOpening> start_held_file_open(const std::string& path,
                                                      const FileIdentity& identity) {
  auto opening = std::make_shared<HeldFileOpening>(path, identity);
  std::lock_guard<std::mutex> hold(queue_mutex);
  if (running >= kHeldFileOpeners) opening->set_queued();
  queued.push_back(opening);
  if (running < kHeldFileOpeners) {
    ++running;
    // Never joined: an open may wait in the kernel for as long as the holder's time, and the
    // program may end meanwhile; what it opened is kept by the opening it shares.
    try {
      std::thread(open_queued).detach();
    } catch (const std::system_error&) {
      --running;  // the cycle's own tries, which never wait, still reach the file
    }
  }
  return opening;
}

}  // namespace brevant
