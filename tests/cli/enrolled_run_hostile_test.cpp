// `run` on an enrolled machine against the scripted peer: the first report as sent, the lines
// of a failing report, the end after a refused credential and after a stop signal. The
// credential's mode acts on processes, so each case runs in a PID namespace of its own.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "base/json.h"
#include "cli/enrolled_run_support.h"
#include "support/peer.h"
#include "support/run_cli.h"
#include "support/running_agent.h"
#include "support/temp_folder.h"

namespace brevant {
namespace {

using namespace std::chrono_literals;
using namespace brevant::testing;

TEST(EnrolledRun, TheFirstReportAndAStop) {
  Peer peer(Json::array({peer_answer(accepted_answer())}));
  TempFolder dir;
  enrol_with(dir, peer, "pause");
  RunningAgent agent(run_args(dir));
  auto requests = wait_for_requests(peer, 1);
  ASSERT_FALSE(requests.empty());
  const std::string& request = requests[0];
  std::size_t head_end = request.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  std::string body = request.substr(head_end + 4);
  EXPECT_EQ(request.substr(0, head_end + 4),
            request_head(peer, "POST /v1/report",
                         "Authorization: Bearer " + kEnrolledToken +
                             "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"));
  auto parsed = parse_json(body);
  ASSERT_TRUE(parsed) << body;
  std::vector<std::string> keys;
  for (const auto& [key, value] : parsed->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"cases", "exits_have", "have", "mesh", "platform",
                                            "protocol", "results", "version", "watching"}));
  EXPECT_EQ(parsed->dump(), body);  // compact, keys in order
  EXPECT_EQ((*parsed)["have"], "");
  EXPECT_EQ((*parsed)["exits_have"], "");
  // The credential's mode rules, not --mode.
  EXPECT_EQ((*parsed)["mesh"]["coverage"]["responds"], "pause");
  EXPECT_EQ(agent.stop(SIGINT), 0);
  EXPECT_EQ(agent.out(), "");
  EXPECT_EQ(agent.err(), "");
}

TEST(EnrolledRun, AFailingReportPrintsOneLineAndBacksOff) {
  struct Case {
    std::string answer;
    std::string line;
  };
  for (const Case& c : std::vector<Case>{
           {answer_of("500 Internal Server Error", "{}"),
            "brevant: the report did not reach the service: The service answered 500.\n"},
           {answer_of("200 OK", R"({"accepted":false,"protocol":"kestrane-v1"})"),
            "brevant: the service did not accept the report.\n"}}) {
    Peer peer(Json::array({peer_answer(c.answer)}));
    TempFolder dir;
    enrol_with(dir, peer, "report");
    RunningAgent agent(run_args(dir));
    ASSERT_EQ(wait_for_requests(peer, 1).size(), 1u);
    std::this_thread::sleep_for(6s);  // several turns; the back-off is 42 s at least
    EXPECT_EQ(peer.requests().size(), 1u);
    EXPECT_EQ(agent.stop(SIGINT), 0);
    EXPECT_EQ(agent.err(), c.line);
  }
}

TEST(EnrolledRun, ARefusedCredentialEndsWithTwoAndNothingPrinted) {
  Peer peer(Json::array({peer_answer(answer_of("401 Unauthorized", "{}"))}));
  TempFolder dir;
  enrol_with(dir, peer, "pause");
  auto run = testing::run_cli(run_args(dir));
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(dir.exists("agent.json"));
}

}  // namespace
}  // namespace brevant
