// How far the coarse monotonic clock lags the fine one, for the segment's readers:
// their coarse read maps the coarse clock onto the boot clock and adds this
// allowance to its bound. The clock's resolution alone is not enough: a tick can be
// late (an idle or a busy host), so the publisher samples the lag at every write.
#pragma once

#include <array>
#include <cstdint>

namespace pelkd {

class CoarseClockLag {
 public:
  // resolution_ns: the coarse clock's, as clock_getres gives it.
  explicit CoarseClockLag(std::int64_t resolution_ns) : resolution_ns_(resolution_ns) {}

  // Notes a lag seen at boot_ns (boot clock) and gives the allowance to publish: the
  // largest lag of the last kWindowMinutes minutes plus a resolution (the clock may be
  // a tick further behind than any sample found it), never less than twice the
  // resolution.
  std::int64_t allowance_ns(std::int64_t boot_ns, std::int64_t lag_ns);

  static constexpr int kWindowMinutes = 10;

 private:
  struct Minute {
    std::int64_t index = -1;  // minutes of the boot clock
    std::int64_t largest_lag_ns = 0;
  };
  std::array<Minute, kWindowMinutes> minutes_{};
  std::int64_t resolution_ns_;
};

// One sample of the lag: the fine monotonic clock read right after the coarse one,
// less the coarse reading (ns, never negative). Neither clock is the daemon's time:
// only their difference is used, so this reads them directly, not through the seam.
std::int64_t sample_coarse_clock_lag_ns();

// The coarse monotonic clock's resolution (ns); 0 when the host does not say.
std::int64_t coarse_clock_resolution_ns();

}  // namespace pelkd
