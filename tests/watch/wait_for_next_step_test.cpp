#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/process_flags.h"
#include "fakes/fake_platform.h"
#include "watch/watch.h"

namespace brevant {
namespace {

using namespace std::chrono_literals;

class WaitForNextStep : public ::testing::Test {
 protected:
  WaitForNextStep()
      : channel(make_channel<WakeMessage>()),
        session{std::move(channel.second), std::nullopt, nullptr, nullptr, nullptr, {}, false} {}
  ~WaitForNextStep() override { stop_requested = false; }

  // Runs the wait on a thread of its own; the test moves the fake clock meanwhile.
  std::future<void> wait_async() {
    return std::async(std::launch::async, [this] { wait_for_next_step(session); });
  }

  fakes::FakePlatform fake;
  std::pair<Sender<WakeMessage>, Receiver<WakeMessage>> channel;
  WatchSession session;
};

TEST_F(WaitForNextStep, EndsAtTheDeadlineOfTheClockWithoutAWake) {
  auto waiting = wait_async();
  EXPECT_EQ(waiting.wait_for(150ms), std::future_status::timeout);
  fake.clock.advance(4900ms);
  EXPECT_EQ(waiting.wait_for(150ms), std::future_status::timeout);
  fake.clock.advance(100ms);
  EXPECT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(session.woken);
}

TEST_F(WaitForNextStep, AWakeEndsItAtOnceAndOneWaitTakesEveryWaitingMessage) {
  for (int i = 0; i < 3; ++i) channel.first.send({});
  auto before = fake.clock.monotonic_now();
  wait_for_next_step(session);
  EXPECT_TRUE(session.woken);
  EXPECT_EQ(fake.clock.monotonic_now(), before);
  EXPECT_FALSE(session.wake.try_recv());

  // A message sent while the wait runs.
  session.woken = false;
  auto waiting = wait_async();
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  channel.first.send({});
  EXPECT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(session.woken);
}

TEST_F(WaitForNextStep, AStopRequestEndsItWithinASlice) {
  auto waiting = wait_async();
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  auto asked = std::chrono::steady_clock::now();
  stop_requested = true;
  // No thread is here to close the wake channel, so the stop is seen at the next check, a second
  // later at most; the limit is generous for a loaded machine.
  EXPECT_EQ(waiting.wait_for(2s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
  EXPECT_FALSE(session.woken);

  // Already set: no wait at all.
  auto before = fake.clock.monotonic_now();
  wait_for_next_step(session);
  EXPECT_EQ(fake.clock.monotonic_now(), before);
}

TEST_F(WaitForNextStep, AWakeSentJustBeforeTheLastResponderEndedStillEndsIt) {
  channel.first.send({});
  { Sender<WakeMessage> gone = std::move(channel.first); }
  auto before = fake.clock.monotonic_now();
  wait_for_next_step(session);
  EXPECT_TRUE(session.woken);
  EXPECT_EQ(fake.clock.monotonic_now(), before);
}

TEST_F(WaitForNextStep, AClosedWakeChannelSleepsInSlicesUntilTheDeadline) {
  { Sender<WakeMessage> gone = std::move(channel.first); }
  auto before = fake.clock.monotonic_now();
  wait_for_next_step(session);
  EXPECT_FALSE(session.woken);
  EXPECT_GE(fake.clock.monotonic_now() - before, 5s);
  EXPECT_LT(fake.clock.monotonic_now() - before, 5s + 100ms);
}

}  // namespace
}  // namespace brevant
