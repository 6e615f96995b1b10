// The firewall block: one pair of rules named "Brevant fleet block" (outgoing and incoming) that
// blocks the marked inbound addresses and the fleet service's list, replaced whenever that list
// changes.
#include <algorithm>

#include "watch/state/watch_state.h"

namespace brevant {
namespace {

constexpr std::size_t kBlockedAddressesCap = 200;
constexpr uint32_t kNetshLimitSeconds = 15;
constexpr std::string_view kRuleName = "name=Brevant fleet block";

std::vector<std::string> netsh_words(std::string_view verb) {
  return {"netsh.exe",       "advfirewall", "firewall",
          std::string(verb), "rule",        std::string(kRuleName)};
}

bool run_netsh(const std::vector<std::string>& words) {
  return run_with_timeout(words, kNetshLimitSeconds).has_value();
}

bool add_rule(std::string_view direction, const std::string& remote_ips) {
  std::vector<std::string> words = netsh_words("add");
  words.push_back("dir=" + std::string(direction));
  words.push_back("action=block");
  words.push_back("remoteip=" + remote_ips);
  return run_netsh(words);
}

// Only an address text that is its own canonical form may reach a rule: a netsh keyword such as
// "any" or "localsubnet", or a range, would block far more than one address.
bool is_canonical_address(const std::string& text) {
  std::optional<std::string> canonical = normalize_ip_text(text);
  return canonical && *canonical == text;
}

std::vector<std::string> addresses_to_block(const WatchState& state) {
  std::vector<std::string> collected;
  for (const auto& [address, block] : state.inbound_blocks)
    if (block.block && is_canonical_address(address)) collected.push_back(address);
  for (const std::string& address : state.fleet_block)
    if (is_canonical_address(address)) collected.push_back(address);
  if (collected.size() > kBlockedAddressesCap) collected.resize(kBlockedAddressesCap);
  std::ranges::sort(collected);
  collected.erase(std::unique(collected.begin(), collected.end()), collected.end());
  return collected;
}

std::string joined(const std::vector<std::string>& addresses) {
  std::string out;
  for (const std::string& address : addresses) {
    if (!out.empty()) out += ',';
    out += address;
  }
  return out;
}

}  // namespace

void sync_block_rule(WatchState& state) {
  if (!state.act || state.strength == 0) return;
  std::vector<std::string> addresses = addresses_to_block(state);
  // After a failed update the rules are not what `applied_block` says, even when the list
  // returns to it: only a list applied successfully makes a sync unnecessary.
  if (state.applied_block && *state.applied_block == addresses && !state.block_failed) return;
  (void)run_netsh(netsh_words("delete"));  // there may be no rule yet
  if (addresses.empty()) {
    state.block_failed = false;
    state.applied_block = std::move(addresses);
    return;
  }
  const std::string remote_ips = joined(addresses);
  const bool outgoing = add_rule("out", remote_ips);
  const bool incoming = add_rule("in", remote_ips);
  if (outgoing && incoming) {
    state.block_failed = false;
    state.applied_block = std::move(addresses);
  } else {
    // The applied list stays as it was, so the next sync tries again.
    state.block_failed = true;
  }
}

void remove_block_rule(WatchState& state) {
  // A failed update may have left one of the two rules behind: that is removed too.
  const bool rules_may_exist =
      (state.applied_block && !state.applied_block->empty()) || state.block_failed;
  if (!rules_may_exist || !state.act) return;
  (void)run_netsh(netsh_words("delete"));
  state.applied_block = std::vector<std::string>{};
}

}  // namespace brevant
