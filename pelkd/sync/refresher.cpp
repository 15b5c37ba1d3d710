#include "pelkd/sync/refresher.hpp"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "pelkd/clock/daemon_mode.hpp"
#include "pelkd/core/clock_seam.hpp"
#include "pelkd/core/settings.hpp"
#include "pelkd/clock/daemon_state.hpp"
#include "pelkd/core/wake_event.hpp"
#include "pelkd/core/timestamps.hpp"
#include "pelkd/sync/fetch.hpp"
#include "pelkd/sync/mode_watch.hpp"
#include "pelkd/sync/truth_watch.hpp"
#include "pelkd/sync/usage.hpp"

namespace pelkd {
namespace {

// What a pass leaves for the wait that follows it.
struct PassOutcome {
  double wait_sec;   // how long to wait before the next pass, seconds
  bool poll_failed;  // a poll was due and did not succeed
};

// The trigger of the next poll: the reason a client left, else "scheduled".
std::string take_wake_reason() EXCLUDES(_lock) {
  StateLock hold;
  std::string trigger = _state.poll.refresh_wake_reason.value_or("");
  _state.poll.refresh_wake_reason.reset();
  return trigger.empty() ? kTriggerScheduled : trigger;
}

// One pass of the loop.
PassOutcome refresher_pass() EXCLUDES(_lock) {
  const Settings& s = settings();
  bool exhausted = false;
  {
    StateLock hold;
    maybe_roll_usage_period();
    recompute_quota_status();
    exhausted = _state.quota.quota_exhausted;
  }
  if (exhausted) {
    save_usage();
    return {s.IDLE_REFRESH_SEC, false};
  }
  bool succeeded = fetch_once(take_wake_reason());
  StateLock hold(StateLock::kNoPublish);
  double now = mono_now();
  // Outside holdover a failed poll keeps the backoff it chose; otherwise the schedule holds.
  bool holdover = daemon_mode(_state, now) == DaemonMode::kHoldover;
  if (!succeeded && !holdover) return {_state.poll.backoff, true};
  return {poll_interval_sec(_state, now), !succeeded};
}

// How often the clocks are compared while the refresher waits.
inline constexpr double kTruthCheckSec = 1.0;

// Waits for a wake or wait_sec, comparing the clocks every kTruthCheckSec: a
// disagreement that begins ends the wait, so that the next poll comes at once.
void wait_watching_clocks(double wait_sec, TruthWatch& truth_watch) {
  for (double left = wait_sec; left > 0.0 && !_shutdown.load(); left -= kTruthCheckSec) {
    if (_wake_refresher.wait(std::min(left, kTruthCheckSec))) return;
    if (truth_watch.check()) return;
  }
}

// Sleeps deaf to wakes; very long spans are capped like WakeEvent::wait.
void sleep_sec(double seconds) {
  if (!(seconds > 0)) return;
  std::this_thread::sleep_for(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(std::min(seconds, 1e9))));
}

}  // namespace

void refresher() {
  ModeWatch mode_watch;
  TruthWatch truth_watch;
  mode_watch.check();
  truth_watch.check();
  while (!_shutdown.load()) {
    PassOutcome pass = refresher_pass();
    mode_watch.check();
    bool poll_now = truth_watch.check();
    double wait_sec = pass.wait_sec;
    if (pass.poll_failed) {
      // After a failure the next poll comes no sooner than HOLDOVER_RETRY_SEC, however
      // often clients ask: else a busy client turns a failing upstream into a request
      // storm. A wake in that span only leaves its reason to label the next poll.
      double retry_sec = settings().HOLDOVER_RETRY_SEC;
      sleep_sec(retry_sec);
      wait_sec = std::max(0.0, wait_sec - retry_sec);
    }
    // Memory freed since the last pass (a burst of clients, the poll's TLS
    // handshake) goes back to the system rather than staying with the heap.
    malloc_trim(0);
    // A wake that came during the pass is absorbed here; its reason labels the next poll.
    _wake_refresher.clear();
    if (!poll_now) wait_watching_clocks(wait_sec, truth_watch);
  }
}

double poll_interval_sec(const DaemonState& state, double now_mono) {
  if (daemon_mode(state, now_mono) == DaemonMode::kHoldover) return settings().HOLDOVER_RETRY_SEC;
  return target_live_refresh_sec(state, now_mono);
}

bool record_client_hit(double now_mono, const DaemonState& state) {
  state.poll.last_client_hit_monotonic.raise_to(now_mono);
  auto age = cache_age_sec(state);
  const Settings& s = settings();
  return !age || *age >= std::min(s.ACTIVE_REFRESH_SEC, s.CONTRACT_LIVE_VALID_SEC);
}

void wake_refresher(const char* reason) {
  _state.poll.refresh_wake_reason = reason;
  _wake_refresher.set();
}

void client_wake_up(double now_mono, const char* reason) {
  if (record_client_hit(now_mono, _state)) wake_refresher(reason);
}

}  // namespace pelkd
