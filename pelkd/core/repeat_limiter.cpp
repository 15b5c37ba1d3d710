#include "pelkd/core/repeat_limiter.hpp"

#include <algorithm>

namespace pelkd {

std::optional<long long> RepeatLimiter::admit(const std::string& kind, double now_mono) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto [it, first] = runs_.try_emplace(kind);
  Run& run = it->second;
  if (!first && now_mono - run.last_written_mono < run.window_sec) {
    ++run.left_out;
    return std::nullopt;
  }
  long long left_out = run.left_out;
  run.window_sec = left_out > 0 ? std::min(run.window_sec * 2.0, kLongestWindowSec) : kFirstWindowSec;
  run.last_written_mono = now_mono;
  run.left_out = 0;
  return left_out;
}

void RepeatLimiter::forget() {
  std::lock_guard<std::mutex> hold(mutex_);
  runs_.clear();
}

}  // namespace pelkd
