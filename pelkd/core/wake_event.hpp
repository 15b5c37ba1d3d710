// An event a thread waits on: the refresher's wake-up, a thread's stop request.
#pragma once

#include <condition_variable>

#include "pelkd/core/mutex.hpp"

namespace pelkd {

// An event: set wakes a waiter at once and stays set until cleared.
class WakeEvent {
 public:
  void set();
  void clear();
  bool is_set() const;
  // Returns when the event is set or timeout_sec has passed; true when set.
  bool wait(double timeout_sec) const;

 private:
  mutable Mutex mutex_;
  mutable std::condition_variable_any changed_;  // waited on with mutex_
  bool set_ GUARDED_BY(mutex_) = false;
};

// Set by a client that needs a fresher sample and by the daemon's stop; the
// refresher waits on it. Process-wide because the route handlers that set it are
// plain functions of the route table, which carry no owner to reach it through.
extern WakeEvent _wake_refresher;

}  // namespace pelkd
