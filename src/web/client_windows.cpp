// Each request counted against its client address in short time windows.
#include "web/client_windows.h"

#include <algorithm>
#include <compare>

#include "web/web_rules.h"

namespace brevant {
namespace {

constexpr std::size_t kMaxClients = 4000;

// (last_seen, number) in a total order, so that even a clock reading that is not a number
// cannot upset the sorting.
std::strong_ordering age_order(double a_seen, uint64_t a_number, double b_seen, uint64_t b_number) {
  if (auto by_time = std::strong_order(a_seen, b_seen); by_time != 0) return by_time;
  return a_number <=> b_number;
}

// Sets the time of a key in a map of times, copying the key only when it is new.
void set_time(TextTimes& times, std::string_view key, double now) {
  if (auto it = times.find(key); it != times.end()) {
    it->second = now;
  } else {
    times.emplace(std::string(key), now);
  }
}

void count_request(WebClientState& client, const RequestView& request, double now,
                   ClientPass& pass) {
  TargetFacts& target = pass.targets.facts_of(request.target);
  const WebRules& rules = web_rules();
  uint16_t status = request.status;

  if (status == 403 || status == 404)
    set_time(client.not_found_paths, target.not_found_path(), now);
  if (auto label = target.attack_label()) {
    client.shaped_requests.push_back(ShapedRequest{*label, now, status});
  }
  if (request.method == "POST") {
    if (target.signs_in(rules)) client.sign_in_times.push_back(now);
    if (status >= 500) client.failure_times.push_back(now);
  } else if ((request.method == "PUT" || request.method == "PATCH") && status >= 500) {
    client.failure_times.push_back(now);
  }
  if (status < 400 && target.has_record_number()) {
    auto numbers = client.number_patterns.find(target.number_pattern());
    if (numbers == client.number_patterns.end()) {
      numbers = client.number_patterns.emplace(target.number_pattern(), TextTimes()).first;
    }
    set_time(numbers->second, target.record_number(), now);
  }
  if (status == 200 && target.passes_command(rules)) client.shell_times.push_back(now);
}

}  // namespace

void EvictionQueue::build(const WebWatchState& web) {
  earlier_.clear();
  earlier_.reserve(web.clients.size());
  for (const auto& [address, client] : web.clients) {
    earlier_.push_back(Entry{client.last_seen, client.number, address});
  }
  // Oldest last, so that it comes off the back.
  std::sort(earlier_.begin(), earlier_.end(), [](const Entry& a, const Entry& b) {
    return age_order(a.last_seen, a.number, b.last_seen, b.number) > 0;
  });
  built_ = true;
}

void EvictionQueue::seen(const std::string& address, const WebClientState& client, double now) {
  // Before the first eviction the order is not kept; a client already seen at `now` is in
  // place already.
  if (!built_ || std::strong_order(client.last_seen, now) == 0) return;
  seen_now_.emplace(client.number, address);
}

void EvictionQueue::evict_oldest(WebWatchState& web, double now) {
  if (!built_) build(web);
  auto current = [&](const std::string& address, uint64_t number) {
    auto it = web.clients.find(address);
    return it != web.clients.end() && it->second.number == number ? it : web.clients.end();
  };
  // Entries of clients gone, or seen again since, are stale: drop them.
  while (!earlier_.empty()) {
    const Entry& e = earlier_.back();
    auto it = current(e.address, e.number);
    if (it != web.clients.end() && std::strong_order(it->second.last_seen, e.last_seen) == 0) {
      break;
    }
    earlier_.pop_back();
  }
  while (!seen_now_.empty() &&
         current(seen_now_.begin()->second, seen_now_.begin()->first) == web.clients.end()) {
    seen_now_.erase(seen_now_.begin());
  }
  if (earlier_.empty() && seen_now_.empty()) return;
  bool take_earlier =
      seen_now_.empty() ||
      (!earlier_.empty() && age_order(earlier_.back().last_seen, earlier_.back().number, now,
                                      seen_now_.begin()->first) < 0);
  if (take_earlier) {
    web.clients.erase(earlier_.back().address);
    earlier_.pop_back();
  } else {
    web.clients.erase(seen_now_.begin()->second);
    seen_now_.erase(seen_now_.begin());
  }
}

void note_request(WebWatchState& web, const RequestView& request, double now, ClientPass& pass) {
  auto it = web.clients.find(request.client);
  if (it == web.clients.end()) {
    if (web.clients.size() >= kMaxClients) pass.eviction.evict_oldest(web, now);
    WebClientState fresh;
    fresh.number = ++web.next_client;
    it = web.clients.emplace(std::string(request.client), std::move(fresh)).first;
  }
  pass.eviction.seen(it->first, it->second, now);
  it->second.last_seen = now;
  count_request(it->second, request, now, pass);
}

void note_request(WebWatchState& web, const WebRequest& request, double now) {
  ClientPass pass;
  note_request(web, RequestView{request.client, request.method, request.target, request.status},
               now, pass);
}

}  // namespace brevant
