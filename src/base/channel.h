// An unbounded channel between threads. Senders and receivers are counted handles: sending
// fails once every receiver is gone, and receiving gives nothing once every sender is gone and
// the queue is empty.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace brevant {

template <class T>
class Sender;
template <class T>
class Receiver;

namespace channel_detail {

template <class T>
struct Shared {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> queue;
  std::size_t senders = 0;
  std::size_t receivers = 0;
};

}  // namespace channel_detail

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel();

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : shared_(other.shared_) { add(); }
  Sender(Sender&& other) noexcept : shared_(std::move(other.shared_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  ~Sender() { drop(); }

  // Queues the value; false (and the value dropped) when no receiver is left.
  bool send(T value) {
    {
      std::lock_guard<std::mutex> hold(shared_->mutex);
      if (shared_->receivers == 0) return false;
      shared_->queue.push_back(std::move(value));
    }
    shared_->ready.notify_one();
    return true;
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>();
  explicit Sender(std::shared_ptr<channel_detail::Shared<T>> shared) : shared_(std::move(shared)) {
    add();
  }
  void add() {
    std::lock_guard<std::mutex> hold(shared_->mutex);
    ++shared_->senders;
  }
  void drop() {
    if (!shared_) return;
    bool last = false;
    {
      std::lock_guard<std::mutex> hold(shared_->mutex);
      last = --shared_->senders == 0;
    }
    if (last) shared_->ready.notify_all();
  }
  std::shared_ptr<channel_detail::Shared<T>> shared_;
};

template <class T>
class Receiver {
 public:
  Receiver(const Receiver& other) : shared_(other.shared_) { add(); }
  Receiver(Receiver&& other) noexcept : shared_(std::move(other.shared_)) {}
  Receiver& operator=(Receiver other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  ~Receiver() {
    if (!shared_) return;
    std::lock_guard<std::mutex> hold(shared_->mutex);
    --shared_->receivers;
  }

  // Waits for a value; nothing when every sender is gone and the queue is empty.
  std::optional<T> recv() {
    std::unique_lock<std::mutex> hold(shared_->mutex);
    shared_->ready.wait(hold, [&] { return !shared_->queue.empty() || shared_->senders == 0; });
    return take(hold);
  }

  // Waits at most `limit`; nothing on time-out or when every sender is gone.
  std::optional<T> recv_for(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> hold(shared_->mutex);
    shared_->ready.wait_for(hold, limit,
                            [&] { return !shared_->queue.empty() || shared_->senders == 0; });
    return take(hold);
  }

  // Takes a value when one is queued; never waits.
  std::optional<T> try_recv() {
    std::unique_lock<std::mutex> hold(shared_->mutex);
    return take(hold);
  }

  // True when every sender is gone (queued values may remain).
  bool disconnected() {
    std::lock_guard<std::mutex> hold(shared_->mutex);
    return shared_->senders == 0;
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>();
  explicit Receiver(std::shared_ptr<channel_detail::Shared<T>> shared)
      : shared_(std::move(shared)) {
    add();
  }
  void add() {
    std::lock_guard<std::mutex> hold(shared_->mutex);
    ++shared_->receivers;
  }
  std::optional<T> take(std::unique_lock<std::mutex>&) {
    if (shared_->queue.empty()) return std::nullopt;
    T value = std::move(shared_->queue.front());
    shared_->queue.pop_front();
    return value;
  }
  std::shared_ptr<channel_detail::Shared<T>> shared_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto shared = std::make_shared<channel_detail::Shared<T>>();
  return {Sender<T>(shared), Receiver<T>(shared)};
}

}  // namespace brevant
