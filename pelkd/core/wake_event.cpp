#include "pelkd/core/wake_event.hpp"

#include <algorithm>
#include <chrono>

namespace pelkd {

WakeEvent _wake_refresher;

void WakeEvent::set() {
  {
    MutexHold hold(mutex_);
    set_ = true;
  }
  changed_.notify_all();
}

void WakeEvent::clear() {
  MutexHold hold(mutex_);
  set_ = false;
}

bool WakeEvent::is_set() const {
  MutexHold hold(mutex_);
  return set_;
}

bool WakeEvent::wait(double timeout_sec) const {
  MutexHold hold(mutex_);
  if (!(timeout_sec > 0)) return set_;
  // Very long waits are capped rather than overflowing the clock arithmetic.
  auto limit = std::chrono::duration<double>(std::min(timeout_sec, 1e9));
  auto end = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(limit);
  // The wait lets go of mutex_ and takes it again, as the hold expects.
  while (!set_ && changed_.wait_until(mutex_, end) == std::cv_status::no_timeout) {
  }
  return set_;
}

}  // namespace pelkd
