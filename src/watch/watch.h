// The watch engine: the responders that judge new shells, script hosts and download tools the
// moment they start, and the watch cycle that joins everything known about the machine into
// judged subjects and cases. The session and the run loops above call into it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "base/channel.h"
#include "base/json.h"
#include "base/poison_lock.h"
#include "watch/state/watch_state.h"
#include "win/win.h"

namespace brevant {

// ---------------------------------------------------------------------------------------------
// Responders

// A message without content that tells the run loop to start its next step now.
struct WakeMessage {};

// The process starts queued for the next watch step, oldest first.
using StartQueue = std::deque<ProcessStart>;

// At most this many starts wait in the queue; one more drops the oldest.
inline constexpr std::size_t kMaxQueuedStarts = 2000;

// What one responder thread holds: its own sending end of the wake channel and handles on the
// job receiver (shared by all responders behind a lock of its own), the watch state and the
// queue of starts.
struct ResponderHandles {
  Sender<WakeMessage> wake;
  std::shared_ptr<PoisonLock<Receiver<ProcessStart>>> jobs;
  std::shared_ptr<PoisonLock<WatchState>> state;
  std::shared_ptr<PoisonLock<StartQueue>> starts;
};

// The body of a responder thread: takes one job after another until the job channel is closed
// or the job receiver's lock is poisoned. Catches everything.
void responder_worker(ResponderHandles handles);

// Judges one new process with the watch state held, pausing (or in kill mode ending) it when it
// must be contained. Returns whether a responder acted since the last watch cycle.
bool respond_to_start(WatchState& state, const ProcessStart& job, double now);

// Appends a start to the queue, dropping the oldest beyond kMaxQueuedStarts.
void queue_start(StartQueue& starts, ProcessStart job);

// Milliseconds from a process's start (a FILETIME count) to `now`, between 0 and 99999; nothing
// for a start of 0.
std::optional<double> process_age_ms(uint64_t start, double now);

// ---------------------------------------------------------------------------------------------
// The watch cycle

// One pass of the watcher, with the watch state's lock held by the caller: copies the snapshot,
// keeps the tracked programs, judges them and acts as the mode says, turns detections and
// directory findings into subjects, runs the startup and web passes, keeps the firewall block
// and the memory files, and returns at most 8 new cases, highest score first.
std::vector<Json> watch_cycle(WatchState& state, double now, const StartQueue& starts,
                              FactsStore& facts = facts_store());

// Whether an address is worth remembering as the machine's own or as a peer: public, or at
// least not loopback, link-local, unspecified or multicast.
bool is_usable_address(std::string_view text);

}  // namespace brevant
