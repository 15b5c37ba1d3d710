#include "pelkd/sync/refresher.hpp"

#include <malloc.h>

#include <algorithm>
#include <optional>
#include <random>

#include "pelkd/clock/daemon_state.hpp"
#include "pelkd/core/clock_seam.hpp"
#include "pelkd/core/json.hpp"
#include "pelkd/core/log.hpp"
#include "pelkd/core/settings.hpp"
#include "pelkd/core/timestamps.hpp"
#include "pelkd/core/wake_event.hpp"
#include "pelkd/model/daemon_mode.hpp"
#include "pelkd/sync/fetch.hpp"
#include "pelkd/sync/fetch_helper.hpp"
#include "pelkd/sync/mode_watch.hpp"
#include "pelkd/sync/truth_watch.hpp"
#include "pelkd/sync/usage.hpp"

namespace pelkd {
namespace {

// How far behind a request (boot-clock seconds) the last client hit may be
// recorded: far below the idle limit it is compared with, and it spares the io
// threads a write to one shared cell per request.
constexpr double kClientHitResolutionSec = 0.001;

// What a pass leaves for the wait that follows it.
struct PassOutcome {
  double wait_sec;  // how long to wait before the next pass, seconds
  double deaf_sec;  // the first part of that wait, which no client wake shortens
};

// The trigger of the next poll: the reason a client left, else "scheduled".
std::string take_wake_reason() EXCLUDES(_lock) {
  StateLock hold;
  std::string trigger = _state.poll.refresh_wake_reason.value_or("");
  _state.poll.refresh_wake_reason.reset();
  return trigger.empty() ? kTriggerScheduled : trigger;
}

// A wait with its random spread; the refresher thread's own generator.
double spread_wait_sec(double interval_sec, const Settings& s) {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::uniform_real_distribution<double> spread(-1.0, 1.0);
  return spread_interval_sec(interval_sec, spread(generator), s.CONTRACT_LIVE_VALID_SEC);
}

// The one line that says the quota ran out: no poll is sent until the month ends.
void report_quota_exhausted(const Quota& quota, const Settings& s) {
  json_log(Event::kUsageQuotaExhausted, "WARN",
           {{"requests_used", quota.requests_used},
            {"requests_limit", s.REQUESTS_LIMIT},
            {"usage_period_start", json_or_null(quota.usage_period_start)},
            {"message", "no upstream request is sent until the next UTC month; contracts fail closed meanwhile"},
            {"source_authority", kSourceAuthority},
            {"local_role", kLocalRole}});
}

// One pass of the loop. quota_reported: the exhaustion in force has had its line.
// Throws PollAbandoned when the daemon stops during a poll.
PassOutcome refresher_pass(bool& quota_reported, const WakeEvent& stopping) EXCLUDES(_lock) {
  const Settings& s = settings();
  std::optional<Quota> newly_exhausted;
  bool exhausted = false;
  {
    StateLock hold;
    maybe_roll_usage_period();
    recompute_quota_status();
    exhausted = _state.quota.quota_exhausted;
    if (exhausted) record_poll_error(kQuotaExhaustedError);
    if (exhausted && !quota_reported) newly_exhausted = _state.quota;
  }
  quota_reported = exhausted;
  if (newly_exhausted) report_quota_exhausted(*newly_exhausted, s);
  if (exhausted) {
    save_usage();
    return {s.IDLE_REFRESH_SEC, 0.0};
  }
  bool succeeded = fetch_once(take_wake_reason(), stopping);
  Instant now = read_instant();
  StateLock hold(StateLock::kNoPublish);
  if (succeeded) return {spread_wait_sec(poll_interval_sec(_state, now, s), s), 0.0};
  // After a failure the next poll comes no sooner than HOLDOVER_RETRY_SEC, however
  // often clients ask: else a busy client turns a failing upstream into a request
  // storm. A wake in that span only leaves its reason to label the next poll. An
  // upstream's Retry-After lengthens the span; every reply is counted in the quota.
  double deaf_sec = std::max(s.HOLDOVER_RETRY_SEC, _state.poll.retry_after_sec.value_or(0.0));
  // Outside holdover a failed poll keeps the backoff it chose; in holdover the schedule holds.
  double wait_sec = daemon_mode(_state, now, s) == DaemonMode::kHoldover
                        ? spread_wait_sec(poll_interval_sec(_state, now, s), s)
                        : _state.poll.backoff;
  return {std::max(wait_sec, deaf_sec), deaf_sec};
}

// Records when the wait that starts now ends, for /health.
void record_next_poll(double wait_sec) EXCLUDES(_lock) {
  StateLock hold;
  _state.poll.next_poll_mono = mono_now() + wait_sec;
}

// How often the clocks are compared while the refresher waits.
inline constexpr double kTruthCheckSec = 1.0;

// Waits for a wake or wait_sec, comparing the clocks every kTruthCheckSec: a
// disagreement that begins ends the wait, so that the next poll comes at once.
void wait_watching_clocks(double wait_sec, TruthWatch& truth_watch, const WakeEvent& stopping) {
  for (double left = wait_sec; left > 0.0 && !stopping.is_set(); left -= kTruthCheckSec) {
    if (_wake_refresher.wait(std::min(left, kTruthCheckSec))) return;
    if (truth_watch.check()) return;
  }
}

// Waits deaf to client wakes, in slices, so that a long wait (an upstream's
// Retry-After) still has mode changes and the clocks checked on time and ends at
// stop. Returns whether a clock disagreement began meanwhile: the poll it asks
// for comes once the wait is over, as the retry rules want.
bool wait_deaf(double seconds, ModeWatch& mode_watch, TruthWatch& truth_watch, const WakeEvent& stopping) {
  bool disagreement_began = false;
  double end_mono = mono_now() + seconds;
  while (!stopping.is_set()) {
    double left_sec = end_mono - mono_now();
    if (!(left_sec > 0)) break;
    // Deaf to client wakes: only the stop ends the slice early.
    if (stopping.wait(std::min(left_sec, kTruthCheckSec))) break;
    mode_watch.check();
    disagreement_began = truth_watch.check() || disagreement_began;
  }
  return disagreement_began;
}

}  // namespace

void refresher(const WakeEvent& stopping) {
  ModeWatch mode_watch;
  TruthWatch truth_watch;
  mode_watch.check();
  truth_watch.check();
  bool quota_reported = false;
  while (!stopping.is_set()) {
    PassOutcome pass;
    try {
      pass = refresher_pass(quota_reported, stopping);
    } catch (const PollAbandoned&) {
      return;
    }
    mode_watch.check();
    bool poll_now = truth_watch.check();
    record_next_poll(poll_now ? pass.deaf_sec : pass.wait_sec);
    poll_now = wait_deaf(pass.deaf_sec, mode_watch, truth_watch, stopping) || poll_now;
    // Memory freed since the last pass (a burst of clients) goes back to the
    // system rather than staying with the heap.
    malloc_trim(0);
    // A wake that came during the pass is absorbed here; its reason labels the next poll.
    _wake_refresher.clear();
    if (!poll_now) wait_watching_clocks(pass.wait_sec - pass.deaf_sec, truth_watch, stopping);
  }
}

double spread_interval_sec(double interval_sec, double spread, double live_valid_sec) {
  double spread_sec = interval_sec * (1.0 + kPollSpreadFraction * std::clamp(spread, -1.0, 1.0));
  return std::max(kPollFloorSec, std::min(spread_sec, std::max(interval_sec, live_valid_sec)));
}

bool record_client_hit(const Instant& now, const DaemonState& state, const Settings& s) {
  state.poll.last_client_hit_monotonic.raise_unless_within(now.boot_sec, kClientHitResolutionSec);
  auto age = cache_age_sec(state, now);
  return !age || *age >= std::min(s.ACTIVE_REFRESH_SEC, s.CONTRACT_LIVE_VALID_SEC);
}

void wake_refresher(const char* reason) {
  _state.poll.refresh_wake_reason = reason;
  _wake_refresher.set();
}

void client_wake_up(const Instant& now, const char* reason, const Settings& s) {
  if (record_client_hit(now, _state, s)) wake_refresher(reason);
}

}  // namespace pelkd
