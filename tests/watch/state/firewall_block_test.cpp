// The firewall block through a recording stand-in for netsh.exe, found on PATH as the real one
// would be.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "base/unicode.h"
#include "support/temp_folder.h"
#include "watch/state/watch_state.h"

namespace brevant {
namespace {

using testing::TempFolder;

// Gives the PATH of this moment. An unset PATH comes back from getenv as null, from which a
// std::string must not be built, so it is turned into an empty string.
std::string current_path() {
  const char* path = std::getenv("PATH");
  return path ? path : "";
}

// Sets PATH for the test's scope.
class ScopedPath {
 public:
  // old_ is filled in the initializer list, before the body calls setenv; read any later, it would
  // hold the new value and the destructor would restore nothing.
  explicit ScopedPath(const std::string& value) : old_(current_path()) {
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

// Puts a temporary folder with an executable netsh.exe script first on PATH, so that
// sync_block_rule and remove_block_rule start the script. What the tests compare is the log it
// leaves, read through calls(), and the applied_block and block_failed that the state keeps.
class FirewallBlock : public ::testing::Test {
 protected:
  FirewallBlock() : path_first(bin.path() + ":" + current_path()) {
    // Each call becomes one line of bracketed arguments; an incoming rule fails while the file
    // "fail-in" exists.
    const std::string script =
        "#!/bin/sh\n"
        "line=''\n"
        "for a in \"$@\"; do line=\"$line[$a]\"; done\n"
        "echo \"$line\" >> '" +
        bin.file("calls.log") +
        "'\n"
        "case \"$line\" in *'[dir=in]'*) [ -e '" +
        bin.file("fail-in") +
        "' ] && exit 1;; esac\n"
        "exit 0\n";
    // The script needs its execute bit, since a PATH search does not run a file without it.
    std::filesystem::permissions(bin.write("netsh.exe", script), std::filesystem::perms::owner_all);
    state = new_watch_context(nullptr, true, "", 2, "");
  }

  // The calls since the last look.
  std::vector<std::string> calls() {
    // The log is removed after reading, so each look shows only newer calls. A test that wants a
    // clean count must therefore call this first, even if it drops the result.
    std::vector<std::string> lines;
    std::string text = bin.read("calls.log");
    std::filesystem::remove(bin.file("calls.log"));
    // The script's echo ends each call with a newline, so each find succeeds. For "[a]\n[b]\n" the
    // texts start at 0 and 4.
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = text.find('\n', at);
      lines.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return lines;
  }

  // Builds the log line expected for one add. The brackets show where arguments end, so the rule
  // name with its spaces has to arrive as a single argument.
  static std::string add(std::string_view direction, std::string_view ips) {
    return "[advfirewall][firewall][add][rule][name=Brevant fleet block][dir=" +
           std::string(direction) + "][action=block][remoteip=" + std::string(ips) + "]";
  }
  static constexpr std::string_view kDelete =
      "[advfirewall][firewall][delete][rule][name=Brevant fleet block]";

  // The order of these members matters: path_first is built from bin.path(), so bin must come
  // first. On destruction PATH is restored before the folder object goes.
  TempFolder bin;
  ScopedPath path_first;
  WatchState state;
};

TEST_F(FirewallBlock, RulesAreReplacedOnlyWhenTheListChanges) {
  // Given out of order on purpose: both the rules and applied_block must hold the sorted list.
  state.fleet_block = {"5.6.7.8", "1.2.3.4"};
  sync_block_rule(state);
  EXPECT_EQ(calls(), (std::vector<std::string>{std::string(kDelete), add("out", "1.2.3.4,5.6.7.8"),
                                               add("in", "1.2.3.4,5.6.7.8")}));
  EXPECT_EQ(state.applied_block, (std::vector<std::string>{"1.2.3.4", "5.6.7.8"}));
  EXPECT_FALSE(state.block_failed);

  sync_block_rule(state);
  EXPECT_TRUE(calls().empty());

  // Removal leaves applied_block as an empty list, not unset, which is why the second removal has
  // nothing to run.
  remove_block_rule(state);
  EXPECT_EQ(calls(), std::vector<std::string>{std::string(kDelete)});
  EXPECT_EQ(state.applied_block, std::vector<std::string>{});
  remove_block_rule(state);
  EXPECT_TRUE(calls().empty());

  // fleet_block still holds both addresses while the applied list is empty, so one delete and two
  // adds run again.
  sync_block_rule(state);
  EXPECT_EQ(calls().size(), 3u);
}

// An unset applied_block is not the same as an empty one: the first sync still deletes, and with
// no address there is nothing to add. After that the empty list counts as applied.
TEST_F(FirewallBlock, AFirstEmptyListDeletesOnceAndThenStaysQuiet) {
  sync_block_rule(state);
  EXPECT_EQ(calls(), std::vector<std::string>{std::string(kDelete)});
  EXPECT_EQ(state.applied_block, std::vector<std::string>{});
  sync_block_rule(state);
  remove_block_rule(state);
  EXPECT_TRUE(calls().empty());
}

TEST_F(FirewallBlock, NothingRunsInPauseOrReportMode) {
  state.fleet_block = {"1.2.3.4"};
  state.inbound_blocks["5.6.7.8"] = InboundBlock{"case", 1e12, true};
  // Each pair leaves just one condition unmet: acting with strength 0, then strength 2 without
  // acting. The unset applied_block shows that no list was recorded as applied either.
  for (auto [act, strength] : {std::pair{true, 0}, std::pair{false, 2}}) {
    state.act = act;
    state.strength = static_cast<uint8_t>(strength);
    sync_block_rule(state);
    remove_block_rule(state);
    EXPECT_TRUE(calls().empty());
    EXPECT_FALSE(state.applied_block.has_value());
  }
}

TEST_F(FirewallBlock, AtMost200AddressesMarkedInboundOnesFirst) {
  state.inbound_blocks["9.9.9.9"] = InboundBlock{"case", 1e12, true};
  state.inbound_blocks["8.8.8.8"] = InboundBlock{"case", 1e12, false};
  for (int i = 0; i < 250; ++i) state.fleet_block.push_back("1.0." + std::to_string(i) + ".1");
  state.fleet_block[1] = state.fleet_block[0];
  sync_block_rule(state);
  ASSERT_TRUE(state.applied_block);
  const std::vector<std::string>& applied = *state.applied_block;
  EXPECT_EQ(applied.size(), 199u);  // 9.9.9.9 and the first 199 of the fleet, one twice
  EXPECT_TRUE(std::ranges::is_sorted(applied));
  EXPECT_TRUE(std::ranges::binary_search(applied, "9.9.9.9"));
  EXPECT_TRUE(std::ranges::binary_search(applied, "1.0.198.1"));
  EXPECT_FALSE(std::ranges::binary_search(applied, "1.0.199.1"));
  EXPECT_FALSE(std::ranges::binary_search(applied, "8.8.8.8"));
}

TEST_F(FirewallBlock, OnlyCanonicalAddressTextsReachARule) {
  // netsh reads words such as "any" and "localsubnet" as whole ranges, so one of them in a rule
  // would block far more than a single host. A leading zero, upper-case hex digits or a trailing
  // space also disqualify a text.
  state.fleet_block = {"any",      "10.0.0.1/8",  "localsubnet", "1.2.3.4",
                       "01.2.3.4", "2001:DB8::1", "2001:db8::1", "1.2.3.4 "};
  // The keys of the inbound table have to pass the same check as the fleet list.
  state.inbound_blocks["any"] = InboundBlock{"case", 1e12, true};
  sync_block_rule(state);
  EXPECT_EQ(state.applied_block, (std::vector<std::string>{"1.2.3.4", "2001:db8::1"}));
  for (const std::string& call : calls()) {
    EXPECT_EQ(call.find("any"), std::string::npos) << call;
    EXPECT_EQ(call.find('/'), std::string::npos) << call;
  }
}

TEST_F(FirewallBlock, AFailedIncomingRuleIsTriedAgainAtTheNextSync) {
  // From here the script exits with 1 for the dir=in call alone; the delete and the outgoing rule
  // still succeed.
  bin.write("fail-in", "");
  state.fleet_block = {"1.2.3.4"};
  sync_block_rule(state);
  EXPECT_TRUE(state.block_failed);
  EXPECT_FALSE(state.applied_block.has_value());
  EXPECT_EQ(calls().size(), 3u);

  // The list is unchanged, but the failure left applied_block unset, so all three calls are made
  // again, not just the failed one.
  sync_block_rule(state);
  EXPECT_EQ(calls(), (std::vector<std::string>{std::string(kDelete), add("out", "1.2.3.4"),
                                               add("in", "1.2.3.4")}));

  std::filesystem::remove(bin.file("fail-in"));
  sync_block_rule(state);
  EXPECT_FALSE(state.block_failed);
  EXPECT_EQ(state.applied_block, std::vector<std::string>{"1.2.3.4"});
  calls();

  // A change that fails, then a return to the list applied before: the rules are no longer
  // what was applied, so they are made again.
  bin.write("fail-in", "");
  state.fleet_block = {"5.6.7.8"};
  sync_block_rule(state);
  EXPECT_TRUE(state.block_failed);
  std::filesystem::remove(bin.file("fail-in"));
  state.fleet_block = {"1.2.3.4"};
  // Drops the calls of the failed change, so that the count below covers the last sync alone.
  calls();
  sync_block_rule(state);
  EXPECT_EQ(calls().size(), 3u);
  EXPECT_FALSE(state.block_failed);
}

// PATH names only an empty folder here, so no netsh.exe can be found. The time limit catches a
// sync that waits for a program that never started, and the unset applied_block leaves the list
// due again.
TEST(FirewallBlockWithoutNetsh, AddsFailAtOnceAndAreTriedAgain) {
  TempFolder empty;
  ScopedPath nothing_to_run(empty.path());
  WatchState state = new_watch_context(nullptr, true, "", 1, "");
  state.fleet_block = {"1.2.3.4"};
  const auto before = std::chrono::steady_clock::now();
  sync_block_rule(state);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
  EXPECT_TRUE(state.block_failed);
  EXPECT_FALSE(state.applied_block.has_value());
}

}  // namespace
}  // namespace brevant
