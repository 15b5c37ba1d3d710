#include "pelkd/sync/mode_watch.hpp"

#include <mutex>

#include "pelkd/clock/model.hpp"
#include "pelkd/core/clock_seam.hpp"
#include "pelkd/core/json_text.hpp"
#include "pelkd/core/log.hpp"
#include "pelkd/core/state.hpp"
#include "pelkd/core/timestamps.hpp"

namespace pelkd {
namespace {

// Why the daemon is in the mode it has just entered.
const char* reason_for(const std::string& mode, bool has_error) {
  if (mode == kModeLive) return "api_sync_accepted";
  if (mode == kModeSlewing) return "controlled_slew_started";
  if (mode == kModeWarming) return "no_sample_yet";
  return has_error ? "api_sync_failing" : "last_sync_older_than_holdover_threshold";
}

}  // namespace

void ModeWatch::check() {
  std::string mode;
  std::optional<double> age_sec;  // wall-clock age of the last good sync
  std::optional<std::string> last_error;
  {
    std::lock_guard<std::mutex> hold(_lock);
    mode = mode_unlocked(mono_now());
    age_sec = cache_age_sec_unlocked();
    last_error = _state.last_error;
  }
  if (!seen_mode_) {
    seen_mode_ = mode;
    return;
  }
  if (*seen_mode_ == mode) return;
  bool worse = mode == kModeHoldover || mode == kModeWarming;
  json_log("daemon_mode_changed", worse ? "WARN" : "INFO",
           {{"previous_mode", *seen_mode_},
            {"mode", mode},
            {"reason", reason_for(mode, last_error.has_value())},
            {"last_sync_age_sec", round3_or_null(age_sec)},
            {"last_error", json_or_null(last_error)}});
  seen_mode_ = mode;
}

}  // namespace pelkd
