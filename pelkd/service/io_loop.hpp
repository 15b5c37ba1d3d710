// The event loop of one io thread. One epoll instance holds the thread's
// descriptors (its connections and, on the first thread, the listener) and an
// eventfd that work posted from other threads rings; the deadlines of the
// thread's timers become the wait's timeout. A turn of the loop is one
// epoll_wait and nothing else while no timer falls due and nothing is posted:
// work the thread defers for itself and its timers cost no system call.
#pragma once

#include <sys/epoll.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "pelkd/core/mutex.hpp"
#include "pelkd/core/thread_annotations.hpp"

namespace pelkd {

// Something told the readiness of a descriptor the loop watches for it.
class DescriptorWatcher {
 public:
  // The epoll events that came for the descriptor; may delete the watcher.
  virtual void on_events(std::uint32_t events) = 0;

 protected:
  ~DescriptorWatcher() = default;
};

class LoopTimer;

// Runs on one thread (its own); post() and stop() alone may be called from others.
class IoLoop {
 public:
  using SteadyClock = std::chrono::steady_clock;

  // Throws std::system_error when no epoll instance or eventfd can be made.
  IoLoop();
  ~IoLoop();
  IoLoop(const IoLoop&) = delete;
  IoLoop& operator=(const IoLoop&) = delete;

  // Watches fd for events (EPOLL_CTL_ADD), or changes what it is watched for
  // (EPOLL_CTL_MOD), telling watcher; false when the descriptor cannot be watched.
  bool watch(int fd, std::uint32_t events, DescriptorWatcher* watcher);
  bool rewatch(int fd, std::uint32_t events, DescriptorWatcher* watcher);
  // Runs work after the events at hand, before the loop waits again.
  void defer(std::function<void()> work);
  // Turns until stop(), on the calling thread: a watcher's events, then the
  // work posted meanwhile, the timers due and the deferred work.
  void run();

  // From any thread: work runs on the loop's thread after the events at hand.
  // Work still waiting when the loop goes is destroyed without running.
  void post(std::function<void()> work) EXCLUDES(posted_lock_);
  // From any thread: run() returns after the events at hand, and at once if called later.
  void stop();

 private:
  friend class LoopTimer;

  // Epoll events taken in one wait.
  static constexpr int kBatch = 64;

  void wake();
  void run_posted() EXCLUDES(posted_lock_);
  // Runs the timers due at now (steady clock); returns the next deadline.
  std::optional<SteadyClock::time_point> run_due_timers(SteadyClock::time_point now);
  void run_deferred();
  // The wait's timeout in milliseconds (-1: none) until the deadline next, rounded up.
  int wait_timeout_ms(std::optional<SteadyClock::time_point> next, SteadyClock::time_point now) const;

  const int epoll_fd_;
  const int wake_fd_;  // the eventfd that post() and stop() ring
  std::atomic<bool> stopping_{false};
  Mutex posted_lock_;
  std::vector<std::function<void()>> posted_ GUARDED_BY(posted_lock_);
  // The loop's thread alone touches what follows. The vectors of work being run
  // are kept to reuse their room.
  std::vector<std::function<void()>> posted_running_;
  std::vector<std::function<void()>> deferred_;
  std::vector<std::function<void()>> deferred_running_;
  std::vector<LoopTimer*> timers_;
  std::array<epoll_event, kBatch> events_;
};

// A deadline of the loop's thread: on_due runs on it once the deadline has
// passed, after the events at hand. Made, armed and destroyed on the loop's
// thread (or before the loop runs); destroyed before its loop.
class LoopTimer {
 public:
  LoopTimer(IoLoop& loop, std::function<void()> on_due);
  ~LoopTimer();
  LoopTimer(const LoopTimer&) = delete;
  LoopTimer& operator=(const LoopTimer&) = delete;

  // on_due runs once `at` (steady clock) has passed, instead of at an earlier arming's time.
  void arm(IoLoop::SteadyClock::time_point at) { due_ = at; }
  bool armed() const { return due_.has_value(); }
  // When on_due runs (steady clock); only while armed.
  IoLoop::SteadyClock::time_point due() const { return *due_; }

 private:
  friend class IoLoop;

  IoLoop& loop_;
  std::function<void()> on_due_;
  std::optional<IoLoop::SteadyClock::time_point> due_;  // steady clock; absent while not armed
};

}  // namespace pelkd
