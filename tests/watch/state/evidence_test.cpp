/*
 * Checks the helpers that turn what was seen on a machine into evidence: signals, network ends,
 * command shapes, command words and temporary paths. Several of them cut their output to a limit,
 * so the inputs here are a little longer than the limit and show which entries stay. Expected JSON
 * is compared as text, with the member names in alphabetical order. Each test stands on its own,
 * and those for known addresses also need a WatchState, because part of the list lives there.
 */
#include <gtest/gtest.h>

#include "watch/state/watch_state.h"

namespace brevant {
namespace {

TEST(Evidence, SignalsAreKeptByCategoryExactly) {
  const std::vector<Signal> signals{{"a", 2, "identity", "e1"},
                                    {"b", 3, "antivirus", "e2"},
                                    {"c", -5, "behaviour", "e3"},
                                    {"d", 1, "network", "e4"},
                                    {"e", 1, "Antivirus", "e5"}};
  // "antivirus" and "behaviour" are kept, while "identity", "network" and the capitalised
  // "Antivirus" are not. Negative points are no reason to drop a signal.
  std::vector<Json> kept = signal_to_json(signals);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(dump_json(kept[0]), R"({"category":"antivirus","evidence":"e2","id":"b","points":3})");
  EXPECT_EQ(dump_json(kept[1]), R"({"category":"behaviour","evidence":"e3","id":"c","points":-5})");
  std::vector<Json> all = all_signals_to_json(signals);
  // all_signals_to_json has no filter: the five signals come out in the order they went in.
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[3]["id"], "d");
}

TEST(Evidence, RemotesShowPublicEndsOnly) {
  // The private address is left out. The three names are sorted before two are taken, so
  // "a.example" and "m.example" stay and "z.example", which came first, is cut.
  std::vector<RemoteEndpoint> remotes{{"10.0.0.5", 443, {}},
                                      {"8.8.8.8", 53, {"z.example", "a.example", "m.example"}},
                                      {"1.1.1.1", 443, {}}};
  std::vector<Json> out = remotes_to_json(remotes, 6);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(dump_json(out[0]), R"({"address":"8.8.8.8","direction":"out",)"
                               R"("names":["a.example","m.example"],"port":53})");
  EXPECT_EQ(out[1]["address"], "1.1.1.1");

  std::vector<RemoteEndpoint> eight;
  for (int i = 1; i <= 8; ++i) eight.push_back({"9.9.9." + std::to_string(i), 80, {}});
  out = remotes_to_json(eight, 6);
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(out[5]["address"], "9.9.9.6");

  // The name is 150 letters and a line end; 120 letters remain, so neither the line end nor the
  // rest gets into the evidence.
  std::vector<RemoteEndpoint> odd{{"8.8.4.4", 1, {std::string(150, 'n') + "\n"}}};
  EXPECT_EQ(remotes_to_json(odd, 6)[0]["names"][0], std::string(120, 'n'));
}

TEST(Evidence, AListenerShowsThePublicPeersAmongItsFirstTwo) {
  InboundPort listener{8080, {{"192.168.1.2", 1}, {"8.8.8.8", 2}, {"9.9.9.9", 3}}};
  std::vector<Json> in = connection_to_json(listener, 2);
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(dump_json(in[0]), R"({"address":"8.8.8.8","direction":"in","names":[],"port":8080})");

  InboundPort two{22, {{"8.8.8.8", 1}, {"9.9.9.9", 2}}};
  EXPECT_EQ(connection_to_json(two, 2).size(), 2u);
  EXPECT_EQ(connection_to_json(two, 1).size(), 1u);
  EXPECT_TRUE(connection_to_json(InboundPort{22, {}}, 2).empty());
}

TEST(Evidence, HabitsKeepTheSmallestShapesOfAtMostTheLimit) {
  std::map<std::string, std::set<std::string>> habits;
  for (int i = 0; i < 450; ++i) {
    char shape[17];
    // Sixteen digits and the closing zero fill the 17 characters. The leading zeros make text
    // order the same as number order, and counting down from 449 shows that the order of insertion
    // doesn't matter.
    std::snprintf(shape, sizeof shape, "%016x", 449 - i);
    habits["bash"].insert(shape);
  }
  habits["sh"] = {"b", "a"};
  habits["zsh"] = {};
  auto entries = habit_entry_json(habits, 2);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].first, "bash");
  // Of the 450 shapes, 0 to 449, the smallest 300 are kept. The last is number 299, which is 12b
  // in hex.
  ASSERT_EQ(entries[0].second.size(), 300u);
  EXPECT_EQ(entries[0].second[0], "0000000000000000");
  EXPECT_EQ(entries[0].second[299], "000000000000012b");
  // The limit of 2 counts programs in name order, so "bash" and "sh" come out and "zsh", which has
  // no shapes anyway, does not.
  EXPECT_EQ(entries[1].second, Json::array({"a", "b"}));
}

TEST(Evidence, CommandTokens) {
  struct Case {
    std::string text;
    std::set<std::string> tokens;
  };
  // Words are put in lower case and kept once, and single characters are dropped, so "a b" gives
  // nothing while "/c" stays. Letters outside ASCII split a word: "über-all" becomes "ber-all".
  const std::vector<Case> cases{
      {"CMD.EXE /c  Copy x.txt D:/srv/share", {"/c", "cmd.exe", "copy", "d:/srv/share", "x.txt"}},
      {"a b", {}},
      {"run run RUN", {"run"}},
      {"", {}},
      {"ÄRGER über-all", {"ber-all", "rger"}},
  };
  for (const Case& c : cases) EXPECT_EQ(command_tokens(c.text), c.tokens) << c.text;
}

TEST(AdvisoryHits, BuiltInAndFleetAddressesInOrder) {
  WatchState state = new_watch_context(nullptr, true, "", 0, "");
  // Adds one address to those built in, so the hits below come from both sources.
  state.fleet_indicators = {{"203.0.113.9", "seen on another machine"}};
  std::vector<RemoteEndpoint> remotes{{"10.0.0.1", 443, {}},
                                      {"199.19.95.67", 443, {}},
                                      {"203.0.113.9", 80, {}},
                                      {"8.8.8.8", 53, {}},
                                      {"199.19.95.67", 8443, {}}};
  EXPECT_EQ(advisory_hits(state, remotes),
            (std::vector<std::string>{"199.19.95.67", "203.0.113.9", "199.19.95.67"}));

  // The text has to match exactly: a trailing blank, an added port or a leading zero is enough to
  // miss.
  for (const char* near_miss : {"85.11.167.52 ", "85.11.167.52:443", "085.11.167.52", ""})
    EXPECT_FALSE(is_advisory_address(state, near_miss)) << near_miss;
  EXPECT_TRUE(is_advisory_address(state, "85.11.167.52"));
  state.fleet_indicators.clear();
  EXPECT_FALSE(is_advisory_address(state, "203.0.113.9"));
}

TEST(UnixTempPaths, SortedAndWithoutRepeats) {
  // The first path ends at the semicolon and the second at the quote, so both give the same text
  // and the set holds it once.
  EXPECT_EQ(unix_temp_paths("sh -c 'curl x > /tmp/a.sh; sh /tmp/a.sh'"),
            std::set<std::string>{"/tmp/a.sh"});
  // The bar ends a path too. The path below /private is given whole, and the /var/tmp/q inside it
  // is not reported as a second one.
  EXPECT_EQ(unix_temp_paths("cp /var/tmp/z /dev/shm/b|x /private/var/tmp/q"),
            (std::set<std::string>{"/dev/shm/b", "/private/var/tmp/q", "/var/tmp/z"}));
  // The folder alone, with no name after it, is no path of interest.
  EXPECT_TRUE(unix_temp_paths("/var/tmp/ alone").empty());
}

}  // namespace
}  // namespace brevant
