// The refresher's wake-up event and the shutdown flag.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace pelkd {

// An event: set wakes a waiter at once and stays set until cleared.
class WakeEvent {
 public:
  void set();
  void clear();
  bool is_set();
  // Returns when the event is set or timeout_sec has passed; true when set.
  bool wait(double timeout_sec);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool set_ = false;
};

// Set by a client that needs a fresher sample and by shutdown; the refresher waits on it.
extern WakeEvent _wake_refresher;
// Set once by the signal handler; ends the refresher's loop.
extern std::atomic<bool> _shutdown;

}  // namespace pelkd
