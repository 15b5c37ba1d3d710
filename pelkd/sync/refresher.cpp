#include "pelkd/sync/refresher.hpp"

#include <algorithm>
#include <mutex>

#include "pelkd/clock/model.hpp"
#include "pelkd/core/clock_seam.hpp"
#include "pelkd/core/settings.hpp"
#include "pelkd/core/state.hpp"
#include "pelkd/core/timestamps.hpp"
#include "pelkd/sync/fetch.hpp"
#include "pelkd/sync/mode_watch.hpp"
#include "pelkd/sync/usage.hpp"

namespace pelkd {
namespace {

using Guard = std::lock_guard<std::mutex>;

// One pass of the loop; returns how long to wait before the next one, in seconds.
double refresher_pass() {
  const Settings& s = settings();
  bool exhausted = false;
  {
    Guard hold(_lock);
    maybe_roll_usage_period_unlocked();
    recompute_quota_status_unlocked();
    exhausted = _state.quota_exhausted;
  }
  if (exhausted) {
    save_usage();
    return s.IDLE_REFRESH_SEC;
  }
  std::string trigger = kTriggerScheduled;
  {
    Guard hold(_lock);
    if (_state.refresh_wake_reason && !_state.refresh_wake_reason->empty()) trigger = *_state.refresh_wake_reason;
    _state.refresh_wake_reason.reset();
  }
  bool succeeded = fetch_once(trigger);
  Guard hold(_lock);
  double now = mono_now();
  if (succeeded) return target_live_refresh_sec_unlocked(now);
  if (std::string(mode_unlocked(now)) == kModeHoldover) return s.HOLDOVER_RETRY_SEC;
  return _state.backoff;
}

}  // namespace

void refresher() {
  ModeWatch mode_watch;
  mode_watch.check();
  while (!_shutdown.load()) {
    double wait_sec = refresher_pass();
    mode_watch.check();
    // A wake that came during the pass is absorbed here; its reason labels the next poll.
    _wake_refresher.clear();
    _wake_refresher.wait(wait_sec);
  }
}

void client_wake_up_unlocked(double now_mono, const char* reason) {
  _state.last_client_hit_monotonic = now_mono;
  auto age = cache_age_sec_unlocked();
  const Settings& s = settings();
  if (!age || *age >= std::min(s.ACTIVE_REFRESH_SEC, s.CONTRACT_LIVE_VALID_SEC)) {
    _state.refresh_wake_reason = reason;
    _wake_refresher.set();
  }
}

}  // namespace pelkd
