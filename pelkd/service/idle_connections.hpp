// The connections of one io thread that wait for a request, longest-idle first:
// under descriptor pressure the listener closes these before anything else.
#pragma once

#include <atomic>
#include <cstddef>

namespace pelkd {

// A connection that can be closed while it waits for a request.
class IdleConnection {
 public:
  // Called on the connection's own io thread, after it left its idle list.
  virtual void close_idle() = 0;

 protected:
  ~IdleConnection() = default;

 private:
  friend class IdleConnections;
  IdleConnection* prev_ = nullptr;
  IdleConnection* next_ = nullptr;
  bool linked_ = false;
};

// Touched only by its io thread, except count(), which any thread may read.
class IdleConnections {
 public:
  void add(IdleConnection* c) {
    if (c->linked_) return;
    c->prev_ = tail_;
    c->next_ = nullptr;
    (tail_ != nullptr ? tail_->next_ : head_) = c;
    tail_ = c;
    c->linked_ = true;
    count_.store(count_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }

  void remove(IdleConnection* c) {
    if (!c->linked_) return;
    (c->prev_ != nullptr ? c->prev_->next_ : head_) = c->next_;
    (c->next_ != nullptr ? c->next_->prev_ : tail_) = c->prev_;
    c->linked_ = false;
    count_.store(count_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
  }

  // Closes up to n connections, longest-idle first; returns how many it closed.
  std::size_t close_oldest(std::size_t n) {
    std::size_t closed = 0;
    for (; closed < n && head_ != nullptr; ++closed) {
      IdleConnection* oldest = head_;
      remove(oldest);
      oldest->close_idle();
    }
    return closed;
  }

  std::size_t count() const { return count_.load(std::memory_order_relaxed); }

 private:
  IdleConnection* head_ = nullptr;
  IdleConnection* tail_ = nullptr;
  std::atomic<std::size_t> count_{0};
};

}  // namespace pelkd
