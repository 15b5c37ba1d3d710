#include "pelkd/core/wake_event.hpp"

#include <algorithm>
#include <chrono>

namespace pelkd {

WakeEvent _wake_refresher;

void WakeEvent::set() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    set_ = true;
  }
  changed_.notify_all();
}

void WakeEvent::clear() {
  std::lock_guard<std::mutex> hold(mutex_);
  set_ = false;
}

bool WakeEvent::is_set() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return set_;
}

bool WakeEvent::wait(double timeout_sec) const {
  std::unique_lock<std::mutex> hold(mutex_);
  if (!(timeout_sec > 0)) return set_;
  // Very long waits are capped rather than overflowing the clock arithmetic.
  auto limit = std::chrono::duration<double>(std::min(timeout_sec, 1e9));
  changed_.wait_for(hold, std::chrono::duration_cast<std::chrono::nanoseconds>(limit), [this] { return set_; });
  return set_;
}

}  // namespace pelkd
