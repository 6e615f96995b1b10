// The report body as sent: exact bytes for a fixture state, and the parts of "mesh" by table.
#include <gtest/gtest.h>

#include "agent/enrolled.h"
#include "base/clock.h"
#include "enrolled_support.h"

namespace brevant {
namespace {

using namespace brevant::testing;

// Fixed time from which the ages below are offset, so the one-hour limit can be tested to the
// second.
constexpr double kNow = 1700000000.0;

// One turn of the loop runs against a scripted service and the recorded body is compared as text,
// so a change of key order, spacing or number form fails here too.
TEST(ReportBody, ExactBytesForAFixtureState) {
  fakes::FakePlatform fake;
  fake.clock.set_unix(kNow);
  fake.system.administrator = false;
  WatchStateHandle state = watch_state_in("decide");
  {
    // The guard ends with this block, because the loop works on the same state and the test locks
    // it again after the turn.
    auto guard = state.get()->lock();
    // An address seen exactly 3600 seconds ago is still reported; one seen 3601 seconds ago is
    // dropped.
    guard->local_addresses = {{"10.0.0.5", kNow - 3600}, {"10.0.0.6", kNow - 3601}};
    // Two endpoints tie on time, address and port, so the direction decides and "in" comes before
    // "out". The one from 10 seconds earlier follows them, and the one at 3601 seconds is pruned.
    guard->peer_endpoints = {{{"203.0.113.9", 443, "out"}, kNow - 10},
                             {{"198.51.100.7", 22, "out"}, kNow},
                             {{"198.51.100.7", 22, "in"}, kNow},
                             {{"192.0.2.1", 80, "out"}, kNow - 3601}};
    guard->connection_count = 3;
    guard->process_count = 40;
    guard->tracked.resize(1);
    guard->applied_block = std::vector<std::string>{"8.8.8.8"};
  }
  EnrolledLoop loop = start_enrolled_loop(state, {}, kNow);
  ScriptedService service;
  // A result already waiting before the turn leaves under "results", while "cases" is filled from
  // the callback.
  loop.pending_results.push_back({{"key", "k0"}});
  enrolled_turn(
      loop,
      [] {
        return std::vector<Json>{{{"key", "k1"}, {"score", 7}}};
      },
      service.call());
  ASSERT_EQ(service.records.size(), 1u);
  EXPECT_EQ(dump_json(*service.records[0].body),
            R"({"cases":[{"key":"k1","score":7}],"exits_have":"","have":"","mesh":{"addresses":)"
            R"(["10.0.0.5"],"coverage":{"block_failed":false,"blocking":1,"directory_log":false,)"
            R"("host_names":false,"privileged":false,"process_feed":false,"responds":"decide",)"
            R"("web_folders":0,"web_logs":0},"peers":[{"address":"198.51.100.7","direction":"in",)"
            R"("port":22},{"address":"198.51.100.7","direction":"out","port":22},{"address":)"
            R"("203.0.113.9","direction":"out","port":443}]},"platform":"windows",)"
            R"("protocol":"kestrane-v1","results":[{"key":"k0"}],"version":"1.2.0",)"
            R"("watching":{"connections":3,"processes":40,"tracked":1}})");
  auto guard = state->lock();
  EXPECT_EQ(guard->local_addresses.size(), 1u);  // pruned in the table too
  EXPECT_EQ(guard->peer_endpoints.size(), 3u);
}

TEST(ReportBody, MeshByTable) {
  WatchState state = new_watch_context(nullptr, true, "", 2, "");
  for (int i = 1; i <= 12; ++i) state.local_addresses["9." + std::to_string(i) + ".0.1"] = kNow;
  state.local_addresses["10.0.0.1"] = kNow;
  state.watched_hosts["8.8.8.8"] = "dns.example";
  // The optional must hold a value before its members can be filled through the arrow.
  state.web = WebWatchState{};
  state.web->log_files = {"a.log", "b.log"};
  state.web->web_roots = {"/srv/www"};
  Json mesh = gather_mesh(state, kNow, true);
  EXPECT_EQ(mesh["addresses"], Json({"10.0.0.1", "9.1.0.1", "9.10.0.1", "9.11.0.1", "9.12.0.1",
                                     "9.2.0.1", "9.3.0.1", "9.4.0.1"}));
  const Json& coverage = mesh["coverage"];
  EXPECT_EQ(coverage["responds"], "kill");
  EXPECT_EQ(coverage["host_names"], true);
  EXPECT_EQ(coverage["privileged"], true);
  EXPECT_EQ(coverage["directory_log"], true);
  EXPECT_EQ(coverage["web_logs"], 2);
  EXPECT_EQ(coverage["web_folders"], 1);
  EXPECT_EQ(coverage["blocking"], 0);

  struct Mode {
    std::string_view word;
    std::string responds;
  };
  // The empty word is a case of its own and reads back as "pause".
  for (const Mode& m : {Mode{"report", "report"}, Mode{"pause", "pause"}, Mode{"", "pause"},
                        Mode{"decide", "decide"}, Mode{"kill", "kill"}}) {
    // The context receives only the act flag and the strength, so gather_mesh has to find the word
    // again from that pair.
    ModeFlags flags = mode_flags(m.word);
    WatchState s = new_watch_context(nullptr, flags.act, "", flags.strength, "");
    EXPECT_EQ(gather_mesh(s, kNow, false)["coverage"]["responds"], m.responds) << m.word;
  }
}

TEST(ReportBody, PeersAreNewestFirstAndCutAtSixty) {
  WatchState state = new_watch_context(nullptr, false, "", 0, "");
  for (int i = 0; i < 70; ++i) {
    // Each endpoint is one second older than the one before and all are well inside the hour, so
    // the ten that go missing are lost to the limit of 60, not to age.
    state.peer_endpoints[{"8.8.8." + std::to_string(i), 443, "out"}] = kNow - i;
  }
  Json peers = gather_mesh(state, kNow, false)["peers"];
  ASSERT_EQ(peers.size(), 60u);
  EXPECT_EQ(peers[0]["address"], "8.8.8.0");
  EXPECT_EQ(peers[59]["address"], "8.8.8.59");
}

TEST(ServiceAddressesTest, LiteralsAndTheirPorts) {
  EXPECT_EQ(service_addresses("https://127.0.0.1"), std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(service_addresses("https://127.0.0.1:8443"), std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(service_addresses("https://[::1]:9000"), std::vector<std::string>{"::1"});
  // The scheme may be absent, and an IPv6 literal comes back in its short form without brackets.
  EXPECT_EQ(service_addresses("[0:0::1]"), std::vector<std::string>{"::1"});
  // 99999 is above the largest port, 65535, and spoils the whole address although the host part is
  // valid.
  EXPECT_TRUE(service_addresses("https://127.0.0.1:99999").empty());
}

TEST(ServiceAddressesTest, NamesGoThroughTheResolver) {
  // This lookup has to come before the fake below, which takes over name resolution.
  std::vector<std::string> local = service_addresses("https://localhost:8443");
  ASSERT_FALSE(local.empty());
  EXPECT_TRUE(std::is_sorted(local.begin(), local.end()));
  // Only membership is checked, since a machine may also map localhost to ::1.
  EXPECT_NE(std::find(local.begin(), local.end(), "127.0.0.1"), local.end());
  fakes::FakePlatform fake;  // its resolver knows no name
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(service_addresses("https://fleet.example.com").empty());
  // A name that does not resolve gives an empty list and no text on either stream.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace brevant
