// Each request counted against its client address in short time windows.
#include "web/client_windows.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <compare>

#include "base/unicode.h"
#include "web/byte_scan.h"
#include "web/web_rules.h"
#include "web/web_text.h"

namespace brevant {
namespace {

constexpr std::size_t kMaxClients = 4000;
constexpr std::size_t kDigitRun = 12;  // a longer run of digits counts as several

// (last_seen, number) in a total order, so that even a clock reading that is not a number
// cannot upset the sorting.
std::strong_ordering age_order(double a_seen, uint64_t a_number, double b_seen, uint64_t b_number) {
  if (auto by_time = std::strong_order(a_seen, b_seen); by_time != 0) return by_time;
  return a_number <=> b_number;
}

bool is_digit_at(std::string_view text, std::size_t pos, std::size_t& len) {
  unsigned char b = static_cast<unsigned char>(text[pos]);
  if (b < 0x80) {
    len = 1;
    return b >= '0' && b <= '9';
  }
  std::size_t next = pos;
  char32_t c = next_char(text, next);
  len = next - pos;
  return u_isdigit(static_cast<UChar32>(c)) != 0;
}

// Sets the time of a key in a map of times, copying the key only when it is new.
void set_time(TextTimes& times, std::string_view key, double now) {
  if (auto it = times.find(key); it != times.end()) {
    it->second = now;
  } else {
    times.emplace(std::string(key), now);
  }
}

// The record number of a decoded target: every run of up to twelve decimal digits (any script's)
// becomes "#" in `pattern`, cut to 200 characters, and the last run is the number given back.
// Nothing when the target holds no digit.
std::optional<std::string_view> record_number(std::string_view decoded, std::string& pattern) {
  pattern.clear();
  std::optional<std::string_view> digits;
  std::size_t copied = 0, pos = 0, len = 0;
  while (pos < decoded.size()) {
    pos = find_digit_or_non_ascii(decoded, pos);  // no other ASCII byte is a digit
    if (pos == decoded.size()) break;
    if (!is_digit_at(decoded, pos, len)) {
      pos += len;
      continue;
    }
    std::size_t start = pos;
    std::size_t count = 0;
    do {
      pos += len;
      ++count;
    } while (count < kDigitRun && pos < decoded.size() && is_digit_at(decoded, pos, len));
    pattern.append(decoded.substr(copied, start - copied));
    pattern.push_back('#');
    copied = pos;
    digits = decoded.substr(start, pos - start);
  }
  if (!digits) return std::nullopt;
  pattern.append(decoded.substr(copied));
  pattern.resize(cut_text(pattern).size());
  return digits;
}

void count_request(WebClientState& client, const RequestView& request, double now,
                   ClientPass& pass) {
  std::string_view decoded = decode_target(request.target, pass.decoded);
  std::string_view path = target_path(decoded);
  const WebRules& rules = web_rules();
  uint16_t status = request.status;

  if (status == 403 || status == 404) set_time(client.not_found_paths, cut_text(path), now);
  if (auto label = attack_label(decoded)) {
    client.shaped_requests.push_back(ShapedRequest{*label, now, status});
  }
  if (request.method == "POST") {
    if (rules.sign_in_path.search(path)) client.sign_in_times.push_back(now);
    if (status >= 500) client.failure_times.push_back(now);
  } else if ((request.method == "PUT" || request.method == "PATCH") && status >= 500) {
    client.failure_times.push_back(now);
  }
  if (status < 400) {
    if (auto digits = record_number(decoded, pass.pattern)) {
      auto numbers = client.number_patterns.find(std::string_view(pass.pattern));
      if (numbers == client.number_patterns.end()) {
        numbers = client.number_patterns.emplace(pass.pattern, TextTimes()).first;
      }
      set_time(numbers->second, *digits, now);
    }
  }
  // A command parameter is written with "=": a target without one is not searched.
  if (status == 200 && find_byte(decoded, 0, '=') < decoded.size() && has_script_extension(path) &&
      rules.command_parameter.search(decoded)) {
    client.shell_times.push_back(now);
  }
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
