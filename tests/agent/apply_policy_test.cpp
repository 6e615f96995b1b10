// Applying the service's answers: the loop's four values, the watch-state lists with their caps,
// and which block addresses reach the firewall (through a scripted netsh.exe on the fake
// platform).
#include <gtest/gtest.h>

#include <memory>

#include "agent/enrolled.h"
#include "fakes/fake_platform.h"

namespace brevant {
namespace {

using fakes::FakePlatform;

// The mode name is turned into flags first, and those flags decide whether a later answer may
// change the block list.
PoisonLock<WatchState> state_in(std::string_view mode) {
  ModeFlags flags = mode_flags(mode);
  return PoisonLock<WatchState>(new_watch_context(nullptr, flags.act, "", flags.strength, ""));
}

TEST(ApplyPolicy, LoopValuesFollowTheirChecks) {
  const std::string key(64, 'a');
  // Right length but one capital letter, so the case using it fails on letter case alone.
  const std::string upper = std::string(63, 'a') + "A";
  const std::string long_revision(70, 'r');
  struct Case {
    Json answer;
    LoopPolicy expected;
  };
  // Both numbers lie strictly inside their limits (60 to 3600 for the interval, 30 to 600 for the
  // pulse), so a clamp shows up as a change.
  const LoopPolicy start{"old", 300, 60, "k"};
  // Out-of-range integers are clamped, not refused: interval 5 becomes 60 and pulse 5000 becomes
  // 600, while a pulse sent as text leaves 60 in place. The largest unsigned 64-bit value must end
  // at 3600; read as a signed number it would be -1 and land on 60. A revision is taken only when
  // the answer also has a "fleet" key, even a null one, and is cut to 64 characters.
  const std::vector<Case> cases = {
      {{{"interval", 5}, {"pulse", -1}}, {"old", 60, 30, "k"}},
      {{{"interval", 5000}, {"pulse", 5000}}, {"old", 3600, 600, "k"}},
      {{{"interval", 300.0}, {"pulse", "45"}}, start},
      {{{"interval", 18446744073709551615ULL}}, {"old", 3600, 60, "k"}},
      {{{"state_key", key}}, {"old", 300, 60, key}},
      {{{"state_key", upper}}, start},
      {{{"state_key", std::string(63, 'a')}}, start},
      {{{"revision", "new"}}, start},
      {{{"revision", "new"}, {"fleet", nullptr}}, {"new", 300, 60, "k"}},
      {{{"revision", long_revision}, {"fleet", Json::object()}},
       {std::string(64, 'r'), 300, 60, "k"}},
      {Json::array({1, 2}), start},
  };
  for (const Case& c : cases) {
    // Fresh state and a fresh copy of the start values keep one case from leaking into the next.
    auto state = state_in("pause");
    LoopPolicy policy = start;
    apply_policy(state, c.answer, policy);
    EXPECT_EQ(policy.revision, c.expected.revision) << c.answer;
    EXPECT_EQ(policy.interval, c.expected.interval) << c.answer;
    EXPECT_EQ(policy.pulse, c.expected.pulse) << c.answer;
    EXPECT_EQ(policy.state_key, c.expected.state_key) << c.answer;
  }
}

TEST(ApplyPolicy, HostNamesKeepOnlyWellFormedEntries) {
  // Three of the eight entries survive. Capitals, an underscore, a 2-character name, a
  // 121-character name and a key that is no address each cost an entry its place.
  auto state = state_in("report");
  LoopPolicy policy;
  Json watch = {{"8.8.8.8", "dns.example.com"},       {"1.1.1.1", "Upper.example"},
                {"1.0.0.1", "under_score.example"},   {"9.9.9.9", "ab"},
                {"9.9.9.10", std::string(121, 'a')},  {"not-an-address", "fine.example"},
                {"::ffff:1.2.3.4", "mapped.example"}, {"2001:DB8::1", "six.example"}};
  apply_policy(state, {{"watch", watch}}, policy);
  auto guard = state.lock();
  std::map<std::string, std::string> expected = {{"2001:db8::1", "six.example"},
                                                 {"8.8.8.8", "dns.example.com"}};
  // The expected key comes from the normalizer itself, so the test holds whichever spelling it
  // gives a mapped address. The plain IPv6 key is expected in lower case.
  auto mapped = normalize_ip_text("::ffff:1.2.3.4");
  ASSERT_TRUE(mapped);
  expected[*mapped] = "mapped.example";
  EXPECT_EQ(guard->watched_hosts, expected);
}

TEST(ApplyPolicy, FleetListsAreCappedAndCleaned) {
  auto state = state_in("report");
  {
    // The inner scope frees the guard before apply_policy needs the same lock.
    auto guard = state.lock();
    guard->local_addresses["8.8.4.4"] = 1;
    guard->fleet_suspects = {"5.5.5.5"};
  }
  Json indicators = Json::object();
  for (int i = 0; i < 450; ++i) {
    indicators["10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".1"] = "x";
  }
  indicators["1.1.1.1"] = std::string(500, 'a') + "<b>";
  Json suspects = Json::array({"8.8.4.4", "8.8.8.8", "8.8.8.8", 7, "junk"});
  for (int i = 0; i < 300; ++i)
    suspects.push_back("9.9." + std::to_string(i / 256) + "." + std::to_string(i % 256));
  LoopPolicy policy;
  apply_policy(state, {{"fleet", {{"indicators", indicators}, {"suspects", suspects}}}}, policy);
  auto guard = state.lock();
  ASSERT_EQ(guard->fleet_indicators.size(), 400u);
  // Key order: "1.1.1.1" comes first, with its text cut to 120 characters.
  EXPECT_EQ(guard->fleet_indicators[0].address, "1.1.1.1");
  EXPECT_EQ(guard->fleet_indicators[0].description, std::string(120, 'a'));
  // The first 200 elements read; the machine's own address and the repeat dropped.
  EXPECT_EQ(guard->fleet_suspects.size(), 1u + 195u);
  EXPECT_EQ(guard->fleet_suspects[0], "8.8.8.8");
}

TEST(ApplyPolicy, AnEmptyFleetEmptiesIndicatorsAndSuspectsButKeepsTheBlock) {
  FakePlatform fake;
  auto state = state_in("decide");
  {
    auto guard = state.lock();
    guard->fleet_indicators = {{"8.8.8.8", "x"}};
    guard->fleet_suspects = {"8.8.8.8"};
    guard->fleet_block = {"8.8.8.8"};
  }
  LoopPolicy policy;
  // Missing indicators and suspects count as empty lists, but a missing block list means no
  // change, so no program is started even in a mode that blocks.
  apply_policy(state, {{"fleet", Json::object()}}, policy);
  auto guard = state.lock();
  EXPECT_TRUE(guard->fleet_indicators.empty());
  EXPECT_TRUE(guard->fleet_suspects.empty());
  EXPECT_EQ(guard->fleet_block, std::vector<std::string>{"8.8.8.8"});
  EXPECT_TRUE(fake.programs.starts().empty());
}

// What reaches the firewall for one answer, by mode.
class FleetBlock : public ::testing::Test {
 protected:
  FleetBlock() { fake.programs.script("netsh.exe", {}); }

  // Collects the text after the 9-character prefix "remoteip=" in start order; commands without
  // such a word add nothing.
  std::vector<std::string> netsh_remote_lists() {
    std::vector<std::string> lists;
    for (const auto& words : fake.programs.starts()) {
      for (const std::string& word : words) {
        if (word.starts_with("remoteip=")) lists.push_back(word.substr(9));
      }
    }
    return lists;
  }

  FakePlatform fake;
  const Json answer = {
      {"fleet",
       {{"indicators", {{"8.8.8.8", "a"}, {"9.9.9.9", "b"}, {"1.1.1.1", "c"}, {"10.0.0.1", "d"}}},
        {"block",
         {"9.9.9.9", "8.8.8.8", "1.0.0.1", "9.9.9.9", "1.1.1.1", "10.0.0.1", "8.8.4.4", 5}}}}};
};

TEST_F(FleetBlock, DecideBlocksPublicIndicatorsButNeverTheServiceOrTheMachine) {
  auto state = state_in("decide");
  {
    auto guard = state.lock();
    guard->service_addresses = {"1.1.1.1"};
    guard->local_addresses["8.8.4.4"] = 1;
  }
  LoopPolicy policy;
  apply_policy(state, answer, policy);
  auto guard = state.lock();
  EXPECT_EQ(guard->fleet_block, (std::vector<std::string>{"8.8.8.8", "9.9.9.9"}));
  EXPECT_EQ(netsh_remote_lists(), (std::vector<std::string>{"8.8.8.8,9.9.9.9", "8.8.8.8,9.9.9.9"}));
}

TEST_F(FleetBlock, PauseStoresIndicatorsAndLeavesTheBlockAlone) {
  for (std::string_view mode : {"pause", "report"}) {
    auto state = state_in(mode);
    // The temporary guard is gone at the end of this statement, so the lock is free for the call
    // below.
    state.lock()->fleet_block = {"5.5.5.5"};
    LoopPolicy policy;
    apply_policy(state, answer, policy);
    auto guard = state.lock();
    EXPECT_EQ(guard->fleet_indicators.size(), 4u) << mode;
    EXPECT_EQ(guard->fleet_block, std::vector<std::string>{"5.5.5.5"}) << mode;
  }
  EXPECT_TRUE(fake.programs.starts().empty());
}

TEST_F(FleetBlock, APoisonedLockSkipsTheStateButNotTheLoopValues) {
  auto state = state_in("kill");
  // The loop values live outside the lock, so they can still be updated once the state is
  // unusable. The revision passes because the copied answer has a "fleet" key.
  state.lock().poison();
  LoopPolicy policy;
  Json with_loop = answer;
  with_loop["interval"] = 100;
  with_loop["revision"] = "r";
  apply_policy(state, with_loop, policy);
  EXPECT_EQ(policy.interval, 100);
  EXPECT_EQ(policy.revision, "r");
  EXPECT_TRUE(fake.programs.starts().empty());
}

TEST(BlockCandidates, OnlyExactPublicIndicatorsThatAreNeitherServiceNorOwn) {
  std::vector<FleetIndicator> indicators = {{"8.8.8.8", ""},
                                            {"2001:4860::8888", ""},
                                            {"192.168.1.1", ""},
                                            {"1.1.1.1", ""},
                                            {"9.9.9.9", ""}};
  // The key alone marks an address as the machine's own; a value of 0 counts too.
  std::map<std::string, double> own = {{"9.9.9.9", 0}};
  std::set<std::string> service = {"1.1.1.1"};
  Json block = {"8.8.8.8", "2001:4860:0::8888", "2001:4860::8888", "192.168.1.1", "1.1.1.1",
                "9.9.9.9", "4.4.4.4",           "8.8.8.8",         nullptr};
  EXPECT_EQ(block_candidates(block, indicators, own, service),
            (std::vector<std::string>{"8.8.8.8", "2001:4860::8888", "8.8.8.8"}));
}

}  // namespace
}  // namespace brevant
