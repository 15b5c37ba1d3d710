// The mode watch: lets an operator see from the log alone when the daemon goes
// into or out of holdover, without waiting for a client to ask for /contract.
// Used by the refresher thread only.
#pragma once

#include <optional>
#include <string>

#include "pelkd/clock/daemon_state.hpp"
#include "pelkd/model/daemon_mode.hpp"

namespace pelkd {

class ModeWatch {
 public:
  // Reads the daemon mode; when it differs from the mode seen last, writes
  // "daemon_mode_changed" (WARN into holdover or warming, INFO otherwise). The
  // first call only records the mode. Takes _lock itself and logs after releasing it.
  void check() EXCLUDES(_lock);

 private:
  std::optional<DaemonMode> seen_mode_;
};

}  // namespace pelkd
