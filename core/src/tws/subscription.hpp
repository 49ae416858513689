// Reply queues of the TWS API client: Channel (filled by the client's reader thread) and
// Subscription (the consumer's handle on one channel).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tws/error.hpp"

namespace quorvane::core::tws {

// A queue of replies with an end. Thread-safe: any thread may push or end it, any thread may pop.
// Once ended, the items already queued are still delivered, then every pop reports the end.
template <class T>
class Channel {
 public:
  using Clock = std::chrono::steady_clock;

  // max_items > 0 bounds the queue: when it is full the oldest item is dropped.
  explicit Channel(std::size_t max_items = 0) : max_items_(max_items) {}

  void push(T item) {
    {
      std::lock_guard lock(mutex_);
      if (end_) return;
      if (max_items_ > 0 && items_.size() >= max_items_) items_.pop_front();
      items_.push_back(std::move(item));
    }
    ready_.notify_all();
  }

  // Ends the channel with the reason that pops report after the queued items; the first end wins.
  // Keeps the item back, unseen by pop() and take_ready(), until commit(): the items of one read
  // of the socket become visible together. Bounded like push().
  void stage(T item) {
    std::lock_guard lock(mutex_);
    if (end_) return;
    if (max_items_ > 0 && staged_.size() >= max_items_) staged_.pop_front();
    staged_.push_back(std::move(item));
  }

  // Makes the staged items visible at once, in order.
  void commit() {
    {
      std::lock_guard lock(mutex_);
      if (staged_.empty()) return;
      for (auto& item : staged_) {
        if (max_items_ > 0 && items_.size() >= max_items_) items_.pop_front();
        items_.push_back(std::move(item));
      }
      staged_.clear();
    }
    ready_.notify_all();
  }

  // Staged items become visible first: the end comes after them.
  void end(TwsError reason) {
    {
      std::lock_guard lock(mutex_);
      if (end_) return;
      for (auto& item : staged_) {
        if (max_items_ > 0 && items_.size() >= max_items_) items_.pop_front();
        items_.push_back(std::move(item));
      }
      staged_.clear();
      end_ = std::move(reason);
    }
    ready_.notify_all();
  }

  // Makes the pop waiting now (or the next pop that would wait) return std::nullopt at once, as if
  // its time had passed; the items and the end are kept. For a consumer asked to stop.
  void wake() {
    {
      std::lock_guard lock(mutex_);
      woken_ = true;
    }
    ready_.notify_all();
  }

  // A pop after this deadline reports a time-out error and ends the channel.
  void set_deadline(Clock::time_point deadline, std::string what) {
    std::lock_guard lock(mutex_);
    deadline_ = deadline;
    deadline_what_ = std::move(what);
  }

  bool ended() const {
    std::lock_guard lock(mutex_);
    return end_.has_value() && items_.empty();
  }

  // Moves up to `max` queued items to the end of `out` without waiting; returns how many it moved.
  // Never reports the end (pop does).
  std::size_t take_ready(std::vector<T>& out, std::size_t max) {
    std::lock_guard lock(mutex_);
    std::size_t moved = 0;
    while (moved < max && !items_.empty()) {
      out.push_back(std::move(items_.front()));
      items_.pop_front();
      ++moved;
    }
    return moved;
  }

  // The next item; std::nullopt when none arrived before `until` (no limit when absent); an error
  // when the channel has ended (or its deadline passed) and holds no more items.
  TwsResult<std::optional<T>> pop(std::optional<Clock::time_point> until) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!items_.empty()) {
        T item = std::move(items_.front());
        items_.pop_front();
        return std::optional<T>(std::move(item));
      }
      if (end_) return std::unexpected(*end_);
      const auto now = Clock::now();
      if (deadline_ && now >= *deadline_) {
        end_ = TwsError{TwsErrorKind::timeout, "timed out waiting for " + deadline_what_};
        return std::unexpected(*end_);
      }
      if (until && now >= *until) return std::optional<T>();
      if (woken_) {
        woken_ = false;
        return std::optional<T>();
      }
      std::optional<Clock::time_point> wake = until;
      if (deadline_ && (!wake || *deadline_ < *wake)) wake = deadline_;
      if (wake) {
        ready_.wait_until(lock, *wake);
      } else {
        ready_.wait(lock);
      }
    }
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> items_;
  std::deque<T> staged_;
  std::optional<TwsError> end_;
  std::optional<Clock::time_point> deadline_;
  std::string deadline_what_;
  std::size_t max_items_;
  bool woken_ = false;
};

// The consumer's end of a reply stream: P&L updates, order updates, the replies to a cancel.
//
// Move-only; one consumer at a time (the calls themselves are thread-safe, but two threads popping
// the same subscription share its items). Dropping the subscription stops delivery and, while the
// connection is open and the stream has a cancel request, cancels it at the gateway. A subscription
// does not keep the connection open: when the last reference to the client goes, the connection
// closes and the subscription ends with a connection error.
template <class T>
class Subscription {
 public:
  Subscription(std::shared_ptr<Channel<T>> channel, std::function<void()> on_drop)
      : channel_(std::move(channel)), on_drop_(std::move(on_drop)) {}
  Subscription(Subscription&& other) noexcept
      : channel_(std::move(other.channel_)), on_drop_(std::exchange(other.on_drop_, nullptr)) {}
  Subscription& operator=(Subscription&& other) noexcept {
    if (this != &other) {
      drop();
      channel_ = std::move(other.channel_);
      on_drop_ = std::exchange(other.on_drop_, nullptr);
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { drop(); }

  // Blocks until the next item. An error means the stream has ended; its text says why (kind ended
  // for a normal end, connection, gateway or timeout otherwise) and every later call repeats it.
  // A wake() does not end this wait.
  TwsResult<T> next() {
    for (;;) {
      auto item = channel_->pop(std::nullopt);
      if (!item) return std::unexpected(item.error());
      if (*item) return std::move(**item);
    }
  }

  // Like next(), but gives std::nullopt when nothing arrived within `timeout`.
  TwsResult<std::optional<T>> next_for(std::chrono::milliseconds timeout) {
    return channel_->pop(Channel<T>::Clock::now() + timeout);
  }

  // Never blocks: the next queued item, std::nullopt when none is queued, an error once ended.
  TwsResult<std::optional<T>> try_next() { return channel_->pop(Channel<T>::Clock::now()); }

  bool ended() const { return channel_->ended(); }

  // Makes the next_for() waiting now (or the next one) return std::nullopt at once. Any thread.
  void wake() { channel_->wake(); }

 private:
  void drop() {
    if (on_drop_) {
      auto on_drop = std::move(on_drop_);
      on_drop_ = nullptr;
      on_drop();
    }
  }

  std::shared_ptr<Channel<T>> channel_;
  std::function<void()> on_drop_;
};

}  // namespace quorvane::core::tws
