// Counting requests against their clients inside one pass.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "web/log_line.h"
#include "web/target_facts.h"

namespace brevant {

// Which client goes when the table of clients is full: the one seen longest ago, the lowest
// number among equal times. Walking every client for each new one would make a line's cost grow
// with the clients held, so the order is taken once, at the first eviction of a pass, and kept
// up to date as clients are seen. Valid for one pass: every request of it carries the same `now`.
class EvictionQueue {
 public:
  // To be told before a client's `last_seen` becomes `now`.
  void seen(const std::string& address, const WebClientState& client, double now);
  // Removes the client seen longest ago from `web.clients`.
  void evict_oldest(WebWatchState& web, double now);

 private:
  struct Entry {
    double last_seen = 0;
    uint64_t number = 0;
    std::string address;
  };
  void build(const WebWatchState& web);

  bool built_ = false;
  std::vector<Entry> earlier_;                // as the clients were when built, oldest last
  std::map<uint64_t, std::string> seen_now_;  // clients seen at `now` since then, by number
};

// What counting keeps from one request to the next within a pass.
struct ClientPass {
  EvictionQueue eviction;
  TargetMemo targets;
};

// Counts one request (the pass's form of `note_request`).
void note_request(WebWatchState& web, const RequestView& request, double now, ClientPass& pass);

}  // namespace brevant
