// The coarse clocks' allowance the segment publishes: the largest lag of a sliding
// window of minutes plus a resolution, never below twice the resolution.
#include <gtest/gtest.h>

#include "pelkd/service/coarse_clock_lag.hpp"

namespace pelkd {
namespace {

constexpr std::int64_t kMinute = 60'000'000'000;
constexpr std::int64_t kResolution = 4'000'000;

TEST(CoarseClockLagTest, TheAllowanceFollowsTheLargestLagOfTheWindow) {
  struct Sample {
    std::int64_t boot_ns, lag_ns, allowance_ns;
  };
  const Sample samples[] = {
      {5 * kMinute, 1'000'000, 2 * kResolution},                 // small lags: the floor
      {5 * kMinute + 1, 7'100'000, 7'100'000 + kResolution},      // a late tick raises it
      {6 * kMinute, 2'000'000, 7'100'000 + kResolution},          // and it holds in later minutes
      {14 * kMinute + kMinute - 1, 0, 7'100'000 + kResolution},   // up to the window's last minute
      {15 * kMinute, 3'000'000, 2 * kResolution},                 // then it leaves the window
      {15 * kMinute + 2, 9'000'000, 9'000'000 + kResolution},
      {40 * kMinute, 0, 2 * kResolution},                         // a long gap keeps nothing
  };
  CoarseClockLag lag(kResolution);
  for (const Sample& s : samples) {
    EXPECT_EQ(lag.allowance_ns(s.boot_ns, s.lag_ns), s.allowance_ns) << "at minute " << s.boot_ns / kMinute;
  }
}

TEST(CoarseClockLagTest, ASampleOfThisHostIsWithinTheAllowanceItGives) {
  CoarseClockLag lag(coarse_clock_resolution_ns());
  std::int64_t sample = sample_coarse_clock_lag_ns();
  EXPECT_GE(sample, 0);
  EXPECT_GT(coarse_clock_resolution_ns(), 0);
  EXPECT_GE(lag.allowance_ns(0, sample), sample + coarse_clock_resolution_ns());
}

}  // namespace
}  // namespace pelkd
