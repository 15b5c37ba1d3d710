// The connections of one io thread that the listener may close to make room at
// its cap: those waiting for a request and those still receiving one. Each list
// keeps the order in which its connections joined: longest idle first, and
// longest in an unfinished request (slowest to finish it) first.
#pragma once

#include <atomic>
#include <cstddef>

namespace pelkd {

class ConnectionList;

// A connection that can be closed while it waits for or receives a request.
class SheddableConnection {
 public:
  // Called on the connection's own io thread, after it left its list.
  virtual void shed() = 0;

 protected:
  ~SheddableConnection() = default;

 private:
  friend class ConnectionList;
  SheddableConnection* prev_ = nullptr;
  SheddableConnection* next_ = nullptr;
  ConnectionList* list_ = nullptr;  // the list holding it, if any
};

// Touched only by its io thread, except count(), which any thread may read.
class ConnectionList {
 public:
  // Appends c, taking it out of the list that held it; a connection already in
  // this list keeps its place.
  void add(SheddableConnection* c) {
    if (c->list_ == this) return;
    leave(c);
    c->prev_ = tail_;
    c->next_ = nullptr;
    (tail_ != nullptr ? tail_->next_ : head_) = c;
    tail_ = c;
    c->list_ = this;
    count_.store(count_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }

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
