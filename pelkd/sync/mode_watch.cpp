/*
 * Compares the daemon mode with the one seen at the previous check and logs one line for a change.
 * Mode, sync age and last error are copied under a single hold of the lock and judged by one clock
 * reading, so the fields of a line belong together. The line itself is built from those copies
 * once the lock is released.
 */
#include "pelkd/sync/mode_watch.hpp"


#include "pelkd/clock/daemon_state.hpp"
#include "pelkd/core/clock_seam.hpp"
#include "pelkd/core/json_text.hpp"
#include "pelkd/core/log.hpp"
#include "pelkd/core/settings.hpp"
#include "pelkd/core/timestamps.hpp"
#include "pelkd/model/daemon_mode.hpp"

namespace pelkd {
namespace {

// Why the daemon is in the mode it has just entered.
const char* reason_for(DaemonMode mode, bool has_error) {
  switch (mode) {
    case DaemonMode::kLive: return "api_sync_accepted";
    case DaemonMode::kSlewing: return "controlled_slew_started";
    case DaemonMode::kWarming: return "no_sample_yet";
    case DaemonMode::kHoldover: break;
  }
  // Only holdover gets here; a recorded error outranks mere age as the reason.
  return has_error ? "api_sync_failing" : "last_sync_older_than_holdover_threshold";
}

}  // namespace

void ModeWatch::check() {
  DaemonMode mode = DaemonMode::kWarming;
  std::optional<double> age_sec;  // wall-clock age of the last good sync
  std::optional<std::string> last_error;
  Instant now = read_instant();
  {
    StateLock hold(StateLock::kNoPublish);
    mode = daemon_mode(_state, now, settings());
    age_sec = cache_age_sec(_state, now);
    last_error = _state.error.last_error;
  }
  if (!seen_mode_) {
    seen_mode_ = mode;
    return;
  }
  // A mode that comes and goes between two checks leaves no line.
  if (*seen_mode_ == mode) return;
  bool worse = mode == DaemonMode::kHoldover || mode == DaemonMode::kWarming;
  json_log(Event::kDaemonModeChanged, worse ? "WARN" : "INFO",
           {{"previous_mode", mode_text(*seen_mode_)},
            {"mode", mode_text(mode)},
            {"reason", reason_for(mode, last_error.has_value())},
            {"last_sync_age_sec", round3_or_null(age_sec)},
            {"last_error", json_or_null(last_error)}});
  seen_mode_ = mode;
}

}  // namespace pelkd
