// The connections of one io thread that wait for something with a deadline:
// those waiting for a request and those still receiving one, which the listener
// may also close to make room at its cap, and those writing a reply to a full
// socket or lingering after it. Each list keeps the order in which its
// connections joined: longest idle first, and longest in an unfinished request
// (slowest to finish it) first.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>

namespace pelkd {

class ConnectionList;

using SteadyTime = std::chrono::steady_clock::time_point;

// A connection that can be closed while it waits in a list.
class SheddableConnection {
 public:
  // Called on the connection's own io thread, after it left its list: to make
  // room, or past its deadline.
  virtual void shed() = 0;

 protected:
  ~SheddableConnection() = default;

 private:
  friend class ConnectionList;
  SheddableConnection* prev_ = nullptr;
  SheddableConnection* next_ = nullptr;
  ConnectionList* list_ = nullptr;  // the list holding it, if any
  SteadyTime deadline_ = SteadyTime::max();  // steady clock: when its wait in the list ends
};

// Touched only by its io thread, except count(), which any thread may read.
class ConnectionList {
 public:
  // Appends c, taking it out of the list that held it; a connection already in
  // this list keeps its place and its deadline (steady clock).
  void add(SheddableConnection* c, SteadyTime deadline = SteadyTime::max()) {
    if (c->list_ == this) return;
    leave(c);
    c->deadline_ = deadline;
    c->prev_ = tail_;
    c->next_ = nullptr;
    (tail_ != nullptr ? tail_->next_ : head_) = c;
    tail_ = c;
    c->list_ = this;
    count_.store(count_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }

  // Moves c's deadline (steady clock), wherever it is in its list.
  static void set_deadline(SheddableConnection* c, SteadyTime deadline) { c->deadline_ = deadline; }

  // Takes c out of the list that holds it, if any.
  static void leave(SheddableConnection* c) {
    if (c->list_ != nullptr) c->list_->remove(c);
  }

  // Closes up to n connections, first joined first; returns how many it closed.
  std::size_t close_oldest(std::size_t n) {
    std::size_t closed = 0;
    for (; closed < n && head_ != nullptr; ++closed) {
      SheddableConnection* oldest = head_;
      remove(oldest);
      oldest->shed();
    }
    return closed;
  }

  // Closes the connections whose deadline has passed at now, from the first
  // joined until one whose deadline has not; returns how many it closed.
  std::size_t close_expired(SteadyTime now) {
    std::size_t closed = 0;
    while (head_ != nullptr && head_->deadline_ <= now) {
      SheddableConnection* expired = head_;
      remove(expired);
      expired->shed();
      ++closed;
    }
    return closed;
  }

  // Closes every connection whose deadline has passed at now, wherever it is in
  // the list; returns the earliest deadline of those left, if any.
  std::optional<SteadyTime> close_expired_anywhere(SteadyTime now) {
    std::optional<SteadyTime> earliest;
    for (SheddableConnection* c = head_; c != nullptr;) {
      SheddableConnection* next = c->next_;
      if (c->deadline_ <= now) {
        remove(c);
        c->shed();
      } else if (!earliest || c->deadline_ < *earliest) {
        earliest = c->deadline_;
      }
      c = next;
    }
    return earliest;
  }

  // The deadline of the first joined, if any.
  std::optional<SteadyTime> first_deadline() const {
    if (head_ == nullptr) return std::nullopt;
    return head_->deadline_;
  }

  std::size_t count() const { return count_.load(std::memory_order_relaxed); }

 private:
  void remove(SheddableConnection* c) {
    (c->prev_ != nullptr ? c->prev_->next_ : head_) = c->next_;
    (c->next_ != nullptr ? c->next_->prev_ : tail_) = c->prev_;
    c->list_ = nullptr;
    count_.store(count_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
  }

  SheddableConnection* head_ = nullptr;
  SheddableConnection* tail_ = nullptr;
  // Atomic: written by the list's io thread only, read by the others when the cap is reached.
  std::atomic<std::size_t> count_{0};
};

}  // namespace pelkd
