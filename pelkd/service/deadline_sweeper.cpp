#include "pelkd/service/deadline_sweeper.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

namespace pelkd {

namespace {

// The timer fires this long after a deadline, so that one sweep ends all the
// waits due within it rather than one each (steady clock).
constexpr auto kSweepSlack = std::chrono::milliseconds(10);

std::optional<SteadyTime> earliest(std::optional<SteadyTime> a, std::optional<SteadyTime> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

}  // namespace

void DeadlineSweeper::watch(SteadyTime deadline) {
  // An armed timer that fires soon enough after the deadline stays as it is.
  SteadyTime at = deadline + kSweepSlack;
  if (!timer_.armed() || at + kSweepSlack < timer_.due()) timer_.arm(at);
}

void DeadlineSweeper::sweep() {
  SteadyTime now = SteadyTime::clock::now();
  idle_.close_expired(now);
  std::optional<SteadyTime> next = idle_.first_deadline();
  next = earliest(next, receiving_.close_expired_anywhere(now));
  next = earliest(next, writing_.close_expired_anywhere(now));
  if (next) timer_.arm(*next + kSweepSlack);
}

}  // namespace pelkd
