// Applying a state or report answer of the fleet service: the judgement's policy and shapes,
// the host-name table, the fleet lists and the firewall block, and the loop's own four values.
#include <algorithm>

#include "agent/enrolled.h"
#include "base/clip_text.h"
#include "net/net.h"

namespace brevant {
namespace {

constexpr std::size_t kMaxHostNames = 600;
constexpr std::size_t kMaxIndicators = 400;
// Bounds the elements looked at in a list, while kMaxBlock bounds the addresses kept after
// filtering.
constexpr std::size_t kMaxListRead = 200;
constexpr std::size_t kMaxBlock = 200;
constexpr std::size_t kRevisionLength = 64;
constexpr std::size_t kIndicatorText = 120;

// Works on bytes and takes lower case only, so "Mail.example" or a name with an underscore is
// refused rather than converted.
bool is_host_name(const Json& value) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  if (text.size() < 3 || text.size() > 120) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
  });
}

std::map<std::string, std::string> host_names(const Json& value) {
  std::map<std::string, std::string> table;
  if (!value.is_object()) return table;
  for (const auto& [key, name] : value.items()) {
    // Once the table is full every further key is skipped, even one that would only replace the
    // name of an address already held.
    if (!is_host_name(name) || table.size() >= kMaxHostNames) continue;
    auto address = normalize_ip_text(key);
    if (!address) continue;
    // Keys are stored in canonical form, so two spellings of one address share an entry and the
    // later one wins.
    table[*address] = name.get<std::string>();
  }
  return table;
}

// A null pointer or a value that is not an object gives an empty list, which the caller stores in
// place of the old one.
std::vector<FleetIndicator> indicators(const Json* value) {
  std::vector<FleetIndicator> list;
  if (value == nullptr || !value->is_object()) return list;
  for (const auto& [key, text] : value->items()) {
    if (list.size() >= kMaxIndicators || !text.is_string()) continue;
    auto address = normalize_ip_text(key);
    if (!address) continue;
    std::string clipped = clip_text(text.get_ref<const std::string&>(), kIndicatorText);
    // Two keys may normalise to one address; the later text then replaces the earlier, so each
    // address appears once.
    auto same = std::find_if(list.begin(), list.end(),
                             [&](const FleetIndicator& item) { return item.address == *address; });
    if (same != list.end()) {
      same->description = std::move(clipped);
    } else {
      list.push_back({*address, std::move(clipped)});
    }
  }
  return list;
}

// The canonical texts among the first `limit` elements of an array, without duplicates.
std::vector<std::string> canonical_addresses(const Json& value, std::size_t limit) {
  std::vector<std::string> list;
  if (!value.is_array()) return list;
  // The limit counts elements read, not addresses kept: with a limit of 200 and 50 non-strings
  // among the first 200, at most 150 come out.
  std::size_t count = std::min(limit, value.size());
  for (std::size_t i = 0; i < count; ++i) {
    if (!value[i].is_string()) continue;
    auto address = normalize_ip_text(value[i].get_ref<const std::string&>());
    if (address && std::find(list.begin(), list.end(), *address) == list.end()) {
      list.push_back(*address);
    }
  }
  return list;
}

// Runs with the watch-state lock held by apply_policy, and after the indicators were replaced,
// because block_candidates accepts only addresses listed there.
void apply_block(WatchState& state, const Json& fleet) {
  const Json* block = json_member(fleet, "block");
  // Without a "block" member, or when this machine does not act, the block list in force stays as
  // it is.
  if (block == nullptr || state.strength < 1 || !state.act) return;
  std::vector<std::string> list;
  // A "block" that is present but not an array leaves the list empty, which clears the earlier
  // block.
  if (block->is_array()) {
    list = block_candidates(*block, state.fleet_indicators, state.local_addresses,
                            state.service_addresses);
  }
  // std::unique drops only neighbouring duplicates, so the sort has to come first. The cut below
  // therefore keeps the first 200 in text order, not in the order the service sent.
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  if (list.size() > kMaxBlock) list.resize(kMaxBlock);
  state.fleet_block = std::move(list);
  sync_block_rule(state);
}

// Each fleet answer replaces the indicators and suspects whole: a missing member empties its list
// instead of keeping the old one.
void apply_fleet(WatchState& state, const Json& fleet) {
  state.fleet_indicators = indicators(json_member(fleet, "indicators"));
  const Json* suspects = json_member(fleet, "suspects");
  std::vector<std::string> list = suspects != nullptr ? canonical_addresses(*suspects, kMaxListRead)
                                                      : std::vector<std::string>{};
  std::erase_if(
      list, [&](const std::string& address) { return state.local_addresses.contains(address); });
  state.fleet_suspects = std::move(list);
  apply_block(state, fleet);
}

void apply_to_state(WatchState& state, const Json& answer) {
  if (const Json* policy = json_member(answer, "policy")) policy_table(state.policy, *policy);
  if (const Json* shapes = json_member(answer, "shapes")) shape_pairs(state.shapes, *shapes);
  // An absent "watch" keeps the current names, while one that is not an object empties the table.
  if (const Json* watch = json_member(answer, "watch")) state.watched_hosts = host_names(*watch);
  const Json* fleet = json_member(answer, "fleet");
  if (fleet != nullptr && fleet->is_object()) apply_fleet(state, *fleet);
}

// Counts UTF-8 characters, not bytes: each step takes one byte and then its continuation bytes
// (10xxxxxx), so no character is split. For two characters of "aéb", the position goes 0, 1, 3 and
// the result is "aé".
std::string first_characters(const std::string& text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t n = 0; n < count && at < text.size(); ++n) {
    at += 1;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  }
  return text.substr(0, at);
}

void apply_to_loop(const Json& answer, LoopPolicy& policy) {
  const Json* revision = json_member(answer, "revision");
  // An answer without "fleet" leaves the earlier revision standing.
  if (revision != nullptr && revision->is_string() && json_member(answer, "fleet") != nullptr) {
    policy.revision = first_characters(revision->get<std::string>(), kRevisionLength);
  }
  if (const Json* interval = json_member(answer, "interval")) {
    // Out-of-range integers are pulled to the nearest bound, so 5 becomes 60 and 9000 becomes
    // 3600; any other type keeps the current interval.
    if (auto value = clamped_integer(*interval, 60, 3600)) policy.interval = *value;
  }
  if (const Json* pulse = json_member(answer, "pulse")) {
    if (auto value = clamped_integer(*pulse, 30, 600)) policy.pulse = *value;
  }
  auto key = json_text(answer, "state_key");
  if (key && is_hex64(*key)) policy.state_key = *key;
}

}  // namespace

std::string first_revision_characters(const std::string& text) {
  return first_characters(text, kRevisionLength);
}

std::optional<double> clamped_integer(const Json& value, double low, double high) {
  if (auto number = json_i64(value)) return std::clamp(static_cast<double>(*number), low, high);
  if (json_u64(value)) return high;  // above every signed value
  return std::nullopt;
}

std::vector<std::string> block_candidates(const Json& block,
                                          const std::vector<FleetIndicator>& indicators,
                                          const std::map<std::string, double>& own_addresses,
                                          const std::set<std::string>& service_addresses) {
  std::vector<std::string> out;
  if (!block.is_array()) return out;
  for (const Json& item : block) {
    if (!item.is_string()) continue;
    const std::string& text = item.get_ref<const std::string&>();
    // The text is compared as sent, without normalising, while the indicators are canonical;
    // another spelling of a listed address is dropped.
    bool indicator = std::any_of(indicators.begin(), indicators.end(),
                                 [&](const FleetIndicator& i) { return i.address == text; });
    if (indicator && is_public_address(text) && !service_addresses.contains(text) &&
        !own_addresses.contains(text)) {
      out.push_back(text);
    }
  }
  return out;
}

void apply_policy(PoisonLock<WatchState>& state, const Json& answer, LoopPolicy& policy) {
  {
    auto guard = state.lock();
    // With a poisoned lock the watch state is left untouched, but the loop's own values are still
    // taken below, after the lock is released.
    if (!guard.poisoned()) {
      if (!answer.is_object()) return;
      apply_to_state(*guard, answer);
    }
  }
  if (!answer.is_object()) return;
  apply_to_loop(answer, policy);
}

}  // namespace brevant
