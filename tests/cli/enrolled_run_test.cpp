// `run` on an enrolled machine in report mode, against the scripted peer: the state key an
// accepted report brings starts the pulses, which carry no credential, and the state fetch,
// which carries the state key. Nothing is acted on, so no PID namespace of its own is needed.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>

#include "base/json.h"
#include "cli/enrolled_run_support.h"
#include "support/full_listener.h"
#include "support/peer.h"
#include "support/running_agent.h"
#include "support/temp_folder.h"

namespace brevant {
namespace {

using namespace std::chrono_literals;
using namespace brevant::testing;

const std::string kStateKey(64, 'd');

bool starts_with(const std::string& text, const std::string& head) {
  return text.compare(0, head.size(), head) == 0;
}

// The index of the first request that begins with `head`; the count when there is none.
std::size_t first_request(const std::vector<std::string>& requests, const std::string& head) {
  return static_cast<std::size_t>(
      std::find_if(requests.begin(), requests.end(),
                   [&](const std::string& request) { return starts_with(request, head); }) -
      requests.begin());
}

TEST(EnrolledRunReport, AStateKeyFromAReportStartsPulsesAndTheStateFetch) {
  // The first answer brings the state key; every later one (reports, pulses, the state fetch)
  // names a revision the agent does not hold yet.
  Peer peer(Json::array({peer_answer(accepted_answer({{"state_key", kStateKey}})),
                         peer_answer(accepted_answer({{"revision", "r1"}}))}));
  TempFolder dir;
  // The shortest pulse: the first one comes 15 to 45 seconds after the start.
  enrol_with(dir, peer, "report", {{"pulse", 30}});
  RunningAgent agent(run_args(dir));
  std::vector<std::string> requests = wait_for_requests(
      peer,
      [](const std::vector<std::string>& seen) {
        return first_request(seen, "GET /v1/state ") < seen.size();
      },
      150s);

  ASSERT_FALSE(requests.empty());
  EXPECT_TRUE(starts_with(requests[0], "POST /v1/report ")) << requests[0];
  EXPECT_NE(requests[0].find("\r\nAuthorization: Bearer " + kEnrolledToken + "\r\n"),
            std::string::npos);
  std::size_t pulse = first_request(requests, "GET /v1/pulse ");
  std::size_t state = first_request(requests, "GET /v1/state ");
  ASSERT_LT(pulse, requests.size());
  ASSERT_LT(state, requests.size());
  EXPECT_LT(pulse, state);
  EXPECT_EQ(requests[pulse], request_head(peer, "GET /v1/pulse"));
  EXPECT_EQ(requests[state],
            request_head(peer, "GET /v1/state", "Authorization: Bearer " + kStateKey + "\r\n"));
  EXPECT_EQ(agent.stop(SIGINT), 0);
  EXPECT_EQ(agent.err(), "");
}

// A service whose address never answers holds a request for as long as its time allows; a
// stop request meanwhile ends the agent at once, without a failure line.
TEST(EnrolledRunReport, AStopIsTakenWhileARequestWaitsOnASilentService) {
  FullListener listener;
  if (!listener.full()) GTEST_SKIP() << "the system here does not let a listener's queue fill";
  TempFolder dir;
  auto agent = agent_waiting_on(listener, dir);
  ASSERT_NE(agent, nullptr) << "the first report never went out";
  // Connecting alone could take 30 s; the stop is seen within a second.
  EXPECT_EQ(agent->stop(SIGTERM, 15s), 0);
  EXPECT_EQ(agent->err(), "");
}

}  // namespace
}  // namespace brevant
