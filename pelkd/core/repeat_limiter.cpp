/*
 * Decides for each repeated log line whether to write it, leave it out, or write it with the count
 * of those left out, from runs kept per kind under one mutex.
 */
#include "pelkd/core/repeat_limiter.hpp"

#include <algorithm>

namespace pelkd {

std::optional<long long> RepeatLimiter::admit(const std::string& kind, double now_mono) {
  MutexHold hold(mutex_);
  auto [it, first] = runs_.try_emplace(kind);
  Run& run = it->second;
  // A pending left_out count keeps the run going, so the count reaches a written line before the
  // run can restart.
  bool quiet = now_mono - run.last_written_mono >= run.window_sec && run.left_out == 0;
  if (!first && quiet) run = Run{};
  if (run.written < kBurstLines) {
    ++run.written;
    run.last_written_mono = now_mono;
    return 0;
  }
  if (now_mono - run.last_written_mono < run.window_sec) {
    ++run.left_out;
    return std::nullopt;
  }
  long long left_out = run.left_out;
  run.window_sec = std::min(run.window_sec * 2.0, kLongestWindowSec);
  run.last_written_mono = now_mono;
  run.left_out = 0;
  return left_out;
}

long long RepeatLimiter::forget() {
  MutexHold hold(mutex_);
  long long left_out = 0;
  for (const auto& [kind, run] : runs_) left_out += run.left_out;
  runs_.clear();
  return left_out;
}

}  // namespace pelkd
