// Rate limiting for log lines that repeat while a condition lasts (a missing key
// every retry interval, an upstream failing the same way): the first line of a
// kind is written; the same kind again within a window is only counted, and the
// next line written carries the count. The window doubles while repeats go on,
// from kFirstWindowSec up to kLongestWindowSec, and starts over after a quiet one.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace pelkd {

class RepeatLimiter {
 public:
  static constexpr double kFirstWindowSec = 60.0;
  static constexpr double kLongestWindowSec = 3600.0;

  // For a line of `kind` at now_mono (boot clock): absent when it is to be left
  // out, else the number of lines of that kind left out since the last one written.
  std::optional<long long> admit(const std::string& kind, double now_mono);

  // Forgets every run: the next line of each kind is written.
  void forget();

 private:
  struct Run {
    double last_written_mono = 0.0;
    double window_sec = kFirstWindowSec;
    long long left_out = 0;
  };
  std::mutex mutex_;
  std::map<std::string, Run> runs_;
};

}  // namespace pelkd
