// The truth watch: tells the operator from the log alone, once per episode, when
// the host's wall clock lies below the daemon's trusted lower bound on the time
// ("wall_clock_behind") and when the wall and boot clocks disagree about the time
// since the last good sync ("clock_disagreement"), and asks for a poll at once when
// a disagreement begins. Used by the refresher thread only.
#pragma once

#include "pelkd/clock/daemon_state.hpp"

namespace pelkd {

class TruthWatch {
 public:
  // Reads both conditions; writes the WARN line of each episode that has just begun.
  // Returns true when a disagreement has just begun. Takes _lock itself and logs
  // after releasing it.
  bool check() EXCLUDES(_lock);

 private:
  bool wall_behind_ = false;
  bool disagreeing_ = false;
};

}  // namespace pelkd
