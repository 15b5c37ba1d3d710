#include "pelkd/core/wake_event.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <system_error>

namespace pelkd {
namespace {

int new_event_descriptor() {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create an event");
  return fd;
}

}  // namespace

WakeEvent _wake_refresher;

WakeEvent::WakeEvent() : descriptor_(new_event_descriptor()) {}

WakeEvent::~WakeEvent() { ::close(descriptor_); }

// The descriptor follows set_ under mutex_, so that the two never disagree; the
// eventfd is non-blocking and its count cannot fill with one unit in it, so neither
// call waits. Only a change of state touches it: a set event set again costs no call.
void WakeEvent::set() {
  {
    MutexHold hold(mutex_);
    if (!set_) {
      std::uint64_t one = 1;
      [[maybe_unused]] ssize_t wrote = ::write(descriptor_, &one, sizeof one);
    }
    set_ = true;
  }
  changed_.notify_all();
}

void WakeEvent::clear() {
  MutexHold hold(mutex_);
  if (set_) {
    std::uint64_t count = 0;
    [[maybe_unused]] ssize_t got = ::read(descriptor_, &count, sizeof count);
  }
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
