// Counting requests against their clients inside one pass.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "web/log_line.h"
#include "web/target_facts.h"
#include "web/web_rules.h"

namespace brevant {

// Which client goes when the table of clients is full: one that holds nothing a finding counts,
// while there is one, so that a flood of fresh addresses cannot push out a client caught in the
// act; within each group the one seen longest ago, the lowest number among equal times. Walking
// every client for each new one would make a line's cost grow with the clients held, so the
// order is taken once, at the first eviction of a pass, and kept up to date as clients are seen.
// Valid for one pass: every request of it carries the same `now`.
class EvictionQueue {
 public:
  // To be told after a request was counted, with the client's `last_seen` before it and whether
  // it held anything a finding counts before and after it.
  void seen(const std::string& address, const WebClientState& client, double seen_before,
            bool held_before, bool holding, double now);
  // Whether the order is kept yet (from the first eviction of the pass on).
  bool tracking() const { return built_; }
  // Removes the client that goes first from `web.clients`.
  void evict_oldest(WebWatchState& web, double now);

 private:
  struct Entry {
    double last_seen = 0;
    uint64_t number = 0;
    std::string address;
  };
  // The clients of one group, in the order in which they go.
  struct Group {
    explicit Group(bool holds) : holding(holds) {}
    bool holding;
    std::vector<Entry> earlier;                // as the clients were when built, oldest last
    std::map<uint64_t, std::string> seen_now;  // clients seen at `now` since then, by number
  };
  void build(const WebWatchState& web);
  bool evict_from(Group& group, WebWatchState& web, double now);

  bool built_ = false;
  Group quiet_{false}, holding_{true};  // the quiet go first
};

// What counting keeps from one request to the next within a pass.
struct ClientPass {
  explicit ClientPass(const TextHash& hash) : rules(web_rules()), targets(hash) {}
  const WebRules& rules;  // fetched once, not for every request
  EvictionQueue eviction;
  TargetMemo targets;
};

// Whether the client holds anything a finding counts: an entry in any of its windows. Asked
// for each request once the eviction order is kept, so it is inline.
inline bool holds_counted(const WebClientState& client) {
  return !client.shaped_requests.empty() || !client.sign_in_times.empty() ||
         !client.shell_times.empty() || !client.failure_times.empty() ||
         !client.not_found_paths.empty() || !client.number_patterns.empty();
}

// Counts one request (the pass's form of `note_request`).
void note_request(WebWatchState& web, const RequestView& request, double now, ClientPass& pass);

}  // namespace brevant
