// A request to the service on a thread of its own: its answer comes through, and a stop request
// ends the wait for it within about a second, whatever holds the request.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "agent/enrolled.h"
#include "base/process_flags.h"

namespace brevant {
namespace {

using Answer = std::expected<Json, ServiceError>;
using std::chrono::steady_clock;

class CallUntilStopped : public ::testing::Test {
 protected:
  CallUntilStopped() { stop_requested = false; }
  ~CallUntilStopped() override {
    release_.set_value();
    for (std::thread& thread : threads_) thread.join();
    stop_requested = false;
  }

  // A request that holds until the test ends, then answers.
  ServiceCall held_request() {
    return [released = release_.get_future().share()](std::string_view, const std::optional<Json>&,
                                                      const std::optional<std::string>&) {
      released.wait();
      return Answer(Json::object());
    };
  }
  // Threads the test joins at its end, in place of detached ones.
  ThreadStarter joined_threads() {
    return [this](std::string, std::function<void()> body) {
      threads_.emplace_back(std::move(body));
      return true;
    };
  }

  std::promise<void> release_;
  std::vector<std::thread> threads_;
};

std::string error_text(const Answer& answer) {
  return answer ? std::string("an answer") : service_error_text(answer.error());
}

TEST_F(CallUntilStopped, TheAnswerComesThroughFromTheRequestsThread) {
  ServiceCall echo = [](std::string_view path, const std::optional<Json>& body,
                        const std::optional<std::string>& bearer) -> Answer {
    return Json{{"path", path}, {"body", body.value_or(nullptr)}, {"bearer", bearer.value_or("")}};
  };
  auto no_threads = [](std::string, std::function<void()>) { return false; };
  for (ThreadStarter starter : {joined_threads(), ThreadStarter(no_threads)}) {
    Answer answer = call_until_stopped(echo, starter)("/v1/report", Json{{"a", 1}}, "tok");
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, (Json{{"path", "/v1/report"}, {"body", {{"a", 1}}}, {"bearer", "tok"}}));
  }
  EXPECT_EQ(threads_.size(), 1u);
}

TEST_F(CallUntilStopped, AStopEndsTheWaitForAHeldRequest) {
  ServiceCall call = call_until_stopped(held_request(), joined_threads());
  std::thread stopper([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop_requested = true;
  });
  const auto begin = steady_clock::now();
  Answer answer = call("/v1/report", std::nullopt, std::nullopt);
  stopper.join();
  EXPECT_EQ(error_text(answer), "The agent is stopping.");
  EXPECT_LT(steady_clock::now() - begin,
            std::chrono::seconds(10));  // it ends; held, it never would
  // Once stopping, no request is started at all.
  EXPECT_EQ(error_text(call("/v1/pulse", std::nullopt, std::nullopt)), "The agent is stopping.");
  EXPECT_EQ(threads_.size(), 1u);
}

}  // namespace
}  // namespace brevant
