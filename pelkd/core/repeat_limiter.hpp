// Rate limiting for log lines that repeat while a condition lasts (a missing key
// every retry interval, an upstream failing the same way). A run of one kind
// writes its first kBurstLines lines, so a short episode shows in full with its
// cadence; after that one line per window, which carries the count of lines left
// out since the last one written. The window doubles while the repeats go on, from
// kFirstWindowSec up to kLongestWindowSec; a window without a repeat ends the run.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "pelkd/core/mutex.hpp"

namespace pelkd {

class RepeatLimiter {
 public:
  static constexpr int kBurstLines = 3;
  static constexpr double kFirstWindowSec = 60.0;
  static constexpr double kLongestWindowSec = 3600.0;

  // For a line of `kind` at now_mono (boot clock): absent when it is to be left
  // out, else the number of lines of that kind left out since the last one written.
  std::optional<long long> admit(const std::string& kind, double now_mono);

  // Ends every run, so that the next line of each kind is written; returns the
  // count of lines left out and not yet reported.
  long long forget();

 private:
  struct Run {
    int written = 0;
    double last_written_mono = 0.0;
    double window_sec = kFirstWindowSec;
    long long left_out = 0;
  };
  Mutex mutex_;
  std::map<std::string, Run> runs_ GUARDED_BY(mutex_);
};

}  // namespace pelkd
