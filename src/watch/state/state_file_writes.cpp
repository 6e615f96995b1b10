// State files of the watch state written outside its lock: snapshots numbered in order of change,
// each written whole, and never an older one after a newer one of the same file. A file that must
// be on record before the holder acts is replaced under the lock, and only flushed outside it.
#include <utility>

#include "base/state_files.h"
#include "platform/platform.h"
#include "watch/state/watch_state.h"

namespace brevant {
namespace {

bool file_present(const std::string& path) {
  Result<platform::FileInfo> info = platform::files().stat(path, false);
  return info && info->kind != platform::FileKind::missing;
}

bool file_missing(const std::string& path) {
  Result<platform::FileInfo> info = platform::files().stat(path, false);
  return info && info->kind == platform::FileKind::missing;
}

StateFileOutcome write_one(const StateFileWrite& write) {
  if (!write.text) {
    (void)platform::files().remove_file(write.path);
    return StateFileOutcome{write.path, write.version, false};
  }
  // A failed write leaves the previous text in place; the outcome tells whether a file is there.
  (void)write_replace(write.path, *write.text);
  return StateFileOutcome{write.path, write.version, file_present(write.path)};
}

// Whether a later snapshot of the same file follows in the batch.
bool superseded_in_batch(const StateFileBatch& batch, std::size_t index) {
  for (std::size_t later = index + 1; later < batch.writes.size(); ++later) {
    if (batch.writes[later].path == batch.writes[index].path) return true;
  }
  return false;
}

}  // namespace

void store_state_file(WatchState& state, std::string path, std::optional<std::string> text) {
  StateFileWrite write{std::move(path), std::move(text), ++state.file_version};
  if (state.deferred_files != nullptr) {
    state.deferred_files->writes.push_back(std::move(write));
    return;
  }
  StateFileBatch batch{{std::move(write)}, state.written_files};
  for (const StateFileOutcome& outcome : write_state_file_batch(batch))
    note_state_file(state, outcome);
}

bool replace_state_file_now(WatchState& state, std::string path, std::optional<std::string> text) {
  const uint64_t version = ++state.file_version;
  // A failed replacement leaves the previous text in place; the outcome tells what is there.
  const bool landed = text ? replace_unflushed(path, *text).has_value()
                           : platform::files().remove_file(path).has_value() || file_missing(path);
  note_state_file(state, StateFileOutcome{path, version, file_present(path)});
  StateFileWrite flush{std::move(path), std::nullopt, version, true};
  if (state.deferred_files != nullptr) {
    state.deferred_files->writes.push_back(std::move(flush));
  } else {
    (void)write_state_file_batch(StateFileBatch{{std::move(flush)}, state.written_files});
  }
  return landed;
}

std::vector<StateFileOutcome> write_state_file_batch(const StateFileBatch& batch) {
  std::vector<StateFileOutcome> outcomes;
  if (batch.writes.empty() || !batch.written) return outcomes;
  std::lock_guard<std::mutex> hold(batch.written->mutex);
  for (std::size_t i = 0; i < batch.writes.size(); ++i) {
    const StateFileWrite& write = batch.writes[i];
    if (superseded_in_batch(batch, i)) continue;
    if (write.flush_only) {
      // The file holds this snapshot or a newer one: flushing it is right in any order.
      (void)flush_state_file(write.path);
      continue;
    }
    uint64_t& newest = batch.written->newest[write.path];
    if (write.version <= newest) continue;  // another writer already put a newer one there
    newest = write.version;
    outcomes.push_back(write_one(write));
  }
  return outcomes;
}

DeferStateFiles::DeferStateFiles(WatchState& state, StateFileBatch& batch)
    : state_(state), previous_(state.deferred_files) {
  batch.written = state.written_files;
  // A holder that already defers keeps its own batch: the snapshots then wait for it.
  if (previous_ == nullptr) state_.deferred_files = &batch;
}

DeferStateFiles::~DeferStateFiles() {
  state_.deferred_files = previous_;
}

void write_state_files(PoisonLock<WatchState>& shared, const StateFileBatch& batch) {
  std::vector<StateFileOutcome> outcomes = write_state_file_batch(batch);
  if (outcomes.empty()) return;
  auto state = shared.lock();
  if (state.poisoned()) return;
  for (const StateFileOutcome& outcome : outcomes) note_state_file(*state, outcome);
}

}  // namespace brevant
