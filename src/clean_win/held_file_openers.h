// The opens that wait for a held file's holder to let go: each waits in the kernel (Linux: until
// the lease is broken, which the kernel grants before the holder can take a lease again) on a
// thread of its own, never on the watch cycle's, a few at once; the cycle takes what they opened.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.h"
#include "clean_win/clean_win.h"
#include "platform/platform.h"

namespace brevant {

// At most this many opens wait at once: as many as a case has program files, so that one case's
// files all wait the holder's time together.
inline constexpr std::size_t kHeldFileOpeners = kEligibleFilesCap;

// The regular file at a path, found (not opened, so no holder is asked for anything) through its
// folder held open, reached through no link; and its identity.
struct FoundFile {
  std::unique_ptr<platform::OpenFolder> folder;
  std::unique_ptr<platform::FoundEntry> file;
  FileIdentity identity;
};
Result<FoundFile> find_file_at(const std::string& path);

// One open that waits: the file at `path` opened for reading, only when it is the file
// `identity` (found by its name first, then opened through what was found: whatever lies at the
// name meanwhile, a FIFO too, is never opened).
class HeldFileOpening {
 public:
  HeldFileOpening(std::string path, FileIdentity identity)
      : path_(std::move(path)), identity_(identity) {}
  const std::string& path() const { return path_; }
  const FileIdentity& identity() const { return identity_; }
  // The opened file, or why it was not, once the open is over; nothing while it waits. Taken once.
  std::optional<Result<std::unique_ptr<platform::OpenEntry>>> take();
  // True once the open is over and what it gave not taken yet.
  bool over();
  void finish(Result<std::unique_ptr<platform::OpenEntry>> result);
  // Whether the open had to wait for a free opener (all were busy when it was asked for), and
  // whether it has begun: such a file's wait for its holder counts from then.
  bool queued() const { return queued_; }
  bool began() const { return began_; }
  void set_queued() { queued_ = true; }
  void begin() { began_ = true; }

 private:
  std::string path_;
  FileIdentity identity_;
  std::atomic<bool> queued_{false};
  std::atomic<bool> began_{false};
  std::mutex mutex_;
  std::optional<Result<std::unique_ptr<platform::OpenEntry>>> result_;
};

// Starts the open (now, or once one of those waiting is over).
std::shared_ptr<HeldFileOpening> start_held_file_open(const std::string& path,
                                                      const FileIdentity& identity);

}  // namespace brevant
