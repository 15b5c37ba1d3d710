// An event a thread waits on: the refresher's wake-up, a thread's stop request.
#pragma once

#include <condition_variable>

#include "pelkd/core/mutex.hpp"

namespace pelkd {

// An event: set wakes a waiter at once and stays set until cleared.
class WakeEvent {
 public:
  // Throws std::system_error when the process has no descriptor left for it.
  WakeEvent();
  ~WakeEvent();
  WakeEvent(const WakeEvent&) = delete;
  WakeEvent& operator=(const WakeEvent&) = delete;

  void set() EXCLUDES(mutex_);
  void clear() EXCLUDES(mutex_);
  bool is_set() const EXCLUDES(mutex_);
  // Returns when the event is set or timeout_sec has passed; true when set.
  bool wait(double timeout_sec) const EXCLUDES(mutex_);
  // Readable (POLLIN) exactly while the event is set, so that a thread can wait on
  // the event and on descriptors of its own in one poll. The event's; never close it.
  int descriptor() const { return descriptor_; }

 private:
  const int descriptor_;  // an eventfd whose count is non-zero exactly while set_
  mutable Mutex mutex_;
  mutable std::condition_variable_any changed_;  // waited on with mutex_
  bool set_ GUARDED_BY(mutex_) = false;
};

// Set by a client that needs a fresher sample and by the daemon's stop; the
// refresher waits on it. Process-wide because the route handlers that set it are
// plain functions of the route table, which carry no owner to reach it through.
extern WakeEvent _wake_refresher;

}  // namespace pelkd
