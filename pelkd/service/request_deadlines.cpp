#include "pelkd/service/request_deadlines.hpp"

#include <algorithm>

namespace pelkd {

namespace {

using SteadyClock = RequestDeadlines::SteadyClock;

// The body's minimum rate counts from this long after its first wait, so that a
// body may start a round trip (or a 100 Continue) after its head.
constexpr double kBodyRateGraceSec = 1.0;
// Longer waits are cut to this (a year), so that no setting overflows the clock.
constexpr double kLongestWaitSec = 31536000.0;

SteadyClock::duration wait_of(double seconds) {
  std::chrono::duration<double> bounded(std::clamp(seconds, 0.0, kLongestWaitSec));
  return std::chrono::duration_cast<SteadyClock::duration>(bounded);
}

}  // namespace

SteadyClock::time_point RequestDeadlines::read_deadline(Wait wait, SteadyClock::time_point now) {
  switch (wait) {
    case Wait::request:
      current_ = Wait::request;
      return now + wait_of(limits_.idle_timeout_sec);
    case Wait::head:
      if (current_ != Wait::head) head_started_ = now;
      current_ = Wait::head;
      return head_started_ + wait_of(limits_.head_timeout_sec);
    case Wait::body:
      if (current_ != Wait::body) {
        body_started_ = now;
        body_bytes_ = 0;
      }
      current_ = Wait::body;
      double at_rate_sec = kBodyRateGraceSec + static_cast<double>(body_bytes_) / limits_.body_min_bytes_per_sec;
      return body_started_ + wait_of(std::min(limits_.body_timeout_sec, at_rate_sec));
  }
  return now;
}

void RequestDeadlines::received(std::size_t bytes) {
  if (current_ == Wait::body) body_bytes_ += bytes;
}

}  // namespace pelkd
