// Each request counted against its client address in short time windows.
#include "web/client_windows.h"

#include <algorithm>
#include <compare>

#include "web/web_rules.h"

namespace brevant {
namespace {

constexpr std::size_t kMaxClients = 4000;
// Entries one window of one client holds at most, the oldest dropped first: far above every
// threshold, so no finding changes, and a client flooding one window costs a bounded memory.
constexpr std::size_t kMaxWindowEntries = 4096;

// (last_seen, number) in a total order, so that even a clock reading that is not a number
// cannot upset the sorting.
std::strong_ordering age_order(double a_seen, uint64_t a_number, double b_seen, uint64_t b_number) {
  if (auto by_time = std::strong_order(a_seen, b_seen); by_time != 0) return by_time;
  return a_number <=> b_number;
}

// Drops the oldest entry of a window that has just gone over its bound.
template <class Window>
void keep_bound(Window& window) {
  if (window.size() <= kMaxWindowEntries) return;
  if constexpr (requires { window.pop_front(); }) {
    window.pop_front();
  } else {
    window.drop_oldest();
  }
}

template <class Window, class Entry>
void append(Window& window, Entry entry) {
  window.push_back(entry);
  keep_bound(window);
}

void count_request(WebClientState& client, const RequestView& request, double now,
                   ClientPass& pass) {
  TargetFacts& target = pass.targets.facts_of(request.target);
  const WebRules& rules = pass.rules;
  uint16_t status = request.status;

  if (status == 403 || status == 404) {
    client.not_found_paths.set(target.not_found_path(), now);
    keep_bound(client.not_found_paths);
  }
  if (auto label = target.attack_label()) {
    append(client.shaped_requests, ShapedRequest{*label, now, status});
  }
  if (request.method == "POST") {
    if (target.signs_in(rules)) append(client.sign_in_times, now);
    if (status >= 500) append(client.failure_times, now);
  } else if ((request.method == "PUT" || request.method == "PATCH") && status >= 500) {
    append(client.failure_times, now);
  }
  if (status < 400 && target.has_record_number()) {
    client.number_patterns.set(target.number_pattern(), target.record_number(), now);
    keep_bound(client.number_patterns);
  }
  if (status == 200 && target.passes_command(rules)) append(client.shell_times, now);
}

}  // namespace

void EvictionQueue::build(const WebWatchState& web) {
  for (Group* group : {&quiet_, &holding_}) {
    group->earlier.clear();
    group->seen_now.clear();
  }
  for (const auto& [address, client] : web.clients) {
    Group& group = holds_counted(client) ? holding_ : quiet_;
    group.earlier.push_back(Entry{client.last_seen, client.number, address});
  }
  // Oldest last, so that it comes off the back.
  for (Group* group : {&quiet_, &holding_}) {
    std::sort(group->earlier.begin(), group->earlier.end(), [](const Entry& a, const Entry& b) {
      return age_order(a.last_seen, a.number, b.last_seen, b.number) > 0;
    });
  }
  built_ = true;
}

void EvictionQueue::seen(const std::string& address, const WebClientState& client,
                         double seen_before, bool held_before, bool holding, double now) {
  // Before the first eviction the order is not kept; a client already seen at `now` that stays
  // in its group is in place already.
  if (!built_) return;
  if (std::strong_order(seen_before, now) == 0 && holding == held_before) return;
  (holding ? holding_ : quiet_).seen_now.emplace(client.number, address);
}

bool EvictionQueue::evict_from(Group& group, WebWatchState& web, double now) {
  std::vector<Entry>& earlier = group.earlier;
  std::map<uint64_t, std::string>& seen_now = group.seen_now;
  // The client an entry names, while it is still there and in this group.
  auto current = [&](const std::string& address, uint64_t number) {
    auto it = web.clients.find(address);
    if (it == web.clients.end() || it->second.number != number ||
        holds_counted(it->second) != group.holding) {
      return web.clients.end();
    }
    return it;
  };
  // Entries of clients gone, moved to the other group or seen again since are stale: drop them.
  while (!earlier.empty()) {
    auto it = current(earlier.back().address, earlier.back().number);
    if (it != web.clients.end() &&
        std::strong_order(it->second.last_seen, earlier.back().last_seen) == 0) {
      break;
    }
    earlier.pop_back();
  }
  while (!seen_now.empty() &&
         current(seen_now.begin()->second, seen_now.begin()->first) == web.clients.end()) {
    seen_now.erase(seen_now.begin());
  }
  if (earlier.empty() && seen_now.empty()) return false;
  bool take_earlier =
      seen_now.empty() ||
      (!earlier.empty() && age_order(earlier.back().last_seen, earlier.back().number, now,
                                     seen_now.begin()->first) < 0);
  if (take_earlier) {
    web.clients.erase(earlier.back().address);
    earlier.pop_back();
  } else {
    web.clients.erase(seen_now.begin()->second);
    seen_now.erase(seen_now.begin());
  }
  return true;
}

void EvictionQueue::evict_oldest(WebWatchState& web, double now) {
  if (!built_) build(web);
  if (!evict_from(quiet_, web, now)) evict_from(holding_, web, now);
}

void note_request(WebWatchState& web, const RequestView& request, double now, ClientPass& pass) {
  auto it = web.clients.find(request.client);
  bool fresh_client = it == web.clients.end();
  if (fresh_client) {
    if (web.clients.size() >= kMaxClients) pass.eviction.evict_oldest(web, now);
    WebClientState fresh(web.text_hash);
    fresh.number = ++web.next_client;
    it = web.clients.emplace(std::string(request.client), std::move(fresh)).first;
  }
  WebClientState& client = it->second;
  if (!pass.eviction.tracking()) {
    client.last_seen = now;
    count_request(client, request, now, pass);
    return;
  }
  double seen_before = client.last_seen;
  // A fresh client holds nothing, and counting never empties a window: a client that held
  // something still does.
  bool held_before = !fresh_client && holds_counted(client);
  client.last_seen = now;
  count_request(client, request, now, pass);
  bool holding = held_before || holds_counted(client);
  pass.eviction.seen(it->first, client, seen_before, held_before, holding, now);
}

void note_request(WebWatchState& web, const WebRequest& request, double now) {
  ClientPass pass(web.text_hash);
  note_request(web, RequestView{request.client, request.method, request.target, request.status},
               now, pass);
}

}  // namespace brevant
