/*
 * Keeps the largest coarse clock lag of each recent minute in a ring and derives from it the
 * allowance that readers add to their bound.
 */
#include "pelkd/service/coarse_clock_lag.hpp"

#include <time.h>

#include <algorithm>

namespace pelkd {
namespace {

constexpr std::int64_t kMinuteNs = 60'000'000'000;

std::int64_t ns_of(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

}  // namespace

std::int64_t CoarseClockLag::allowance_ns(std::int64_t boot_ns, std::int64_t lag_ns) {
  std::int64_t minute = std::max<std::int64_t>(boot_ns, 0) / kMinuteNs;
  Minute& now = minutes_[static_cast<std::size_t>(minute % kWindowMinutes)];
  // Minutes 2 and 12 share a slot, so a slot left from an older minute is restarted before use.
  if (now.index != minute) now = Minute{minute, 0};
  now.largest_lag_ns = std::max(now.largest_lag_ns, lag_ns);
  std::int64_t largest = 0;
  for (const Minute& m : minutes_) {
    // At minute 12 this counts minutes 3 to 12; older slots may still hold stale lags.
    if (m.index > minute - kWindowMinutes) largest = std::max(largest, m.largest_lag_ns);
  }
  return std::max(2 * resolution_ns_, largest + resolution_ns_);
}

std::int64_t sample_coarse_clock_lag_ns() {
  timespec coarse{}, fine{};
  if (clock_gettime(CLOCK_MONOTONIC_COARSE, &coarse) != 0 || clock_gettime(CLOCK_MONOTONIC, &fine) != 0) return 0;
  return std::max<std::int64_t>(ns_of(fine) - ns_of(coarse), 0);
}

std::int64_t coarse_clock_resolution_ns() {
  timespec resolution{};
  return clock_getres(CLOCK_MONOTONIC_COARSE, &resolution) == 0 ? ns_of(resolution) : 0;
}

}  // namespace pelkd
