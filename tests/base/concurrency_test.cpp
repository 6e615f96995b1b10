/*
 * Exercises the two primitives that threads share data through: a lock that remembers a failed
 * holder, and a channel that closes when its senders or receivers are gone. Both act through
 * object lifetime, so the inner blocks here decide when a guard, sender or receiver ends. Moving
 * one into a short-lived local is how the tests drop it early.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "base/channel.h"
#include "base/poison_lock.h"

namespace brevant {
namespace {

TEST(PoisonLock, AFailedHolderMarksTheLock) {
  PoisonLock<std::vector<int>> lock;
  {
    auto held = lock.lock();
    held->push_back(1);
    EXPECT_FALSE(held.poisoned());
  }
  EXPECT_FALSE(lock.is_poisoned());
  try {
    // The guard is destroyed while the exception unwinds, and that is what marks the lock; the
    // normal release above leaves it clean.
    auto held = lock.lock();
    held->push_back(2);
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(lock.is_poisoned());
  auto held = lock.lock();
  EXPECT_TRUE(held.poisoned());
  EXPECT_EQ(held->size(), 2u);  // the half-done change is visible; callers decide
}

TEST(PoisonLock, PoisonByHand) {
  PoisonLock<int> lock(5);
  // The temporary guard lives until the end of this statement, so the lock is free again on the
  // next line.
  lock.lock().poison();
  EXPECT_TRUE(lock.is_poisoned());
}

TEST(PoisonLock, TryLockFailsOnlyWhileAnotherHolderHasIt) {
  PoisonLock<int> lock(5);
  {
    auto held = lock.lock();
    // The attempt is made from a second thread because this one is the holder.
    std::thread other([&] { EXPECT_FALSE(lock.try_lock().has_value()); });
    other.join();
  }
  auto got = lock.try_lock();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(**got, 5);
  EXPECT_FALSE(got->poisoned());
}

TEST(Channel, OrderAndDisconnection) {
  auto [tx, rx] = make_channel<int>();
  EXPECT_TRUE(tx.send(1));
  EXPECT_TRUE(tx.send(2));
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  EXPECT_EQ(rx.recv_for(std::chrono::milliseconds(5)), std::nullopt);
  {
    auto tx2 = tx;  // a second sender keeps the channel open
    { auto gone = std::move(tx); }
    EXPECT_FALSE(rx.disconnected());
    tx2.send(3);
  }
  // Disconnected means that the senders are gone, not that the queue is empty: the 3 is still
  // waiting.
  EXPECT_TRUE(rx.disconnected());
  EXPECT_EQ(rx.recv(), 3);             // queued values outlive the senders
  EXPECT_EQ(rx.recv(), std::nullopt);  // then recv returns at once
}

TEST(Channel, SendFailsWithoutReceivers) {
  auto [tx, rx] = make_channel<std::string>();
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send("lost"));
}

TEST(Channel, ManyProducersManyConsumersLoseNothing) {
  auto [tx, rx] = make_channel<int>();
  std::atomic<long> sum{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < 4; ++c) {
    // Each consumer owns a copy of the receiver and loops until recv returns nothing.
    threads.emplace_back([rx = rx, &sum]() mutable {
      while (auto v = rx.recv()) sum += *v;
    });
  }
  for (int p = 0; p < 4; ++p) {
    threads.emplace_back([tx = tx] mutable {
      for (int i = 1; i <= 1000; ++i) tx.send(i);
    });
  }
  { auto last = std::move(tx); }
  // The consumers can finish only because the original sender was dropped above; while it lived,
  // recv would keep waiting.
  for (auto& t : threads) t.join();
  // Each producer sends 1 to 1000, which adds up to 500500.
  EXPECT_EQ(sum.load(), 4L * 500500);
}

}  // namespace
}  // namespace brevant
