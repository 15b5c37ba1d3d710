// The records of the daemon's state: plain values, one per owner (see
// pelkd/clock/daemon_state.hpp for who writes which), read by the time core and
// copied whole into every published copy.
#pragma once

#include <optional>
#include <string>

#include "pelkd/core/json.hpp"
#include "pelkd/core/shared_cell.hpp"
#include "pelkd/core/timestamps.hpp"
#include "pelkd/model/clock_model.hpp"
#include "pelkd/model/contract_words.hpp"

namespace pelkd {

// Consecutive samples below the trusted lower bound that agree with each other: the
// upstream correcting its own time once the run is long and many enough.
struct CorrectionRun {
  int samples = 0;
  double first_mono = 0.0;     // boot clock: the run's first sample arrived
  double deficit_sec = 0.0;    // the first sample's: trusted lower bound minus its UTC time
  double latency_sec = 0.0;    // the first sample's
  double spread_sec = 0.0;     // the widest difference of a later deficit from the first
};

// The last good sync and the sample the model rests on.
struct SyncRecord {
  std::optional<WallStamp> last_ok;  // last good sync, utcnow_iso form (wall clock)
  // The same instant on the boot clock, so that a wall-clock step cannot make the
  // last good sync look more recent; set with last_ok by a good sync and by a warm
  // start. Absent only while last_ok is (or in a state built by a test).
  std::optional<double> last_ok_mono;
  // last_ok_mono (and the model) were placed by the wall clock: a warm start after a
  // reboot, whose downtime only the wall clock saw. Cleared by a good sync.
  bool last_ok_mono_from_wall = false;
  std::optional<Json> cache;  // the last accepted upstream sample
  std::optional<double> last_live_pelk_epoch;
  std::optional<double> last_live_utc_epoch;
  std::optional<double> last_api_latency_ms;  // the latest reply, good or not
  // Latency of the sample the model is anchored on: the bound's latency. A failed
  // poll leaves it alone; absent (an older cache file) the latest reply's stands in.
  std::optional<double> anchor_latency_ms;
  // Added to the bound after a warm start that bridged a reboot with the wall clock
  // (DOWNTIME_CLOCK_ALLOWANCE_PPM of the downtime, and the kernel's maxerror when it
  // said the clock was synchronised), ms; 0.0 once a sample is installed.
  double downtime_allowance_ms = 0.0;
  // That wall clock had no time service vouching for it (the kernel said STA_UNSYNC):
  // its time is served, but not as safe, until a sample is installed.
  bool downtime_unvouched = false;
  // Samples refused as below the trusted lower bound since the last accepted one.
  std::optional<CorrectionRun> correction_run;
  // Added to the bound while samples below the trusted lower bound are refused (their
  // largest deficit: the daemon's time may be the wrong one) and after the upstream's
  // correction was taken (its samples' spread), ms; 0.0 once the next sample is installed.
  double correction_allowance_ms = 0.0;
  // What the anchor's sample carried into the bound that no clock here measured, ms:
  // the spread of the age a shared cache wrote, and a site daemon's own bound. 0.0
  // for a sample straight from the upstream.
  double anchor_inherited_ms = 0.0;
  // The site daemon the samples come from said it is not live: this daemon is not
  // either until the next good sync.
  bool source_not_live = false;
  // Boot clock: the site daemon's verdict on the anchored sample runs out here at the
  // earliest, and this daemon's live verdict with it; absent for a sample not from a site.
  std::optional<double> source_live_until_mono;
  std::optional<std::string> last_api_receive_time;  // utcnow_iso form (wall clock)
  std::optional<std::string> last_sync_trigger;
  std::optional<double> last_sync_delta_ms;      // sample minus model, ms; positive when the model was behind
  std::optional<double> last_slew_threshold_ms;  // deadband applied at that measurement, ms
  std::optional<double> rejoin_guard_until_mono;  // boot clock
  std::optional<std::string> rejoin_guard_reason;
  std::optional<double> last_recovery_holdover_age_sec;
};

// The latest failure the operator should see.
struct ErrorRecord {
  std::optional<std::string> last_error;  // latest failure text; absent after a good sync
  // last_error holds a file's load error: poll failures leave it in place until a
  // good sync replaces the state that did not load, so an operator gets to see it.
  bool last_error_from_load = false;
  // The current poll failure, absent after a good sync: what last_error shows again
  // when the storage error that replaced it is cleared by a good write.
  std::optional<std::string> poll_error;
  // The prefix of the save error last_error shows ("cache_save_error: "); null otherwise.
  const char* save_error_prefix = nullptr;
};

// Quota levels, lowest first.
inline constexpr const char* kQuotaOk = "ok";
inline constexpr const char* kQuotaWarning = "warning";
inline constexpr const char* kQuotaCritical = "critical";
inline constexpr const char* kQuotaExhausted = "exhausted";

// The monthly request quota.
struct Quota {
  std::optional<std::string> usage_period_start;  // month-start form
  long long requests_used = 0;
  std::string quota_status = kQuotaOk;
  bool quota_exhausted = false;
};

// The refresher's schedule and what wakes it.
struct PollStatus {
  double backoff = 0.0;  // seconds before the next poll after a failure
  // The wait an upstream's Retry-After imposed on the last poll (seconds, within
  // HOLDOVER_RETRY_SEC and MAX_RETRY_AFTER_SEC); absent after any other outcome.
  std::optional<double> retry_after_sec;
  std::optional<double> next_poll_mono;  // boot clock: when the refresher's current wait ends
  std::optional<std::string> refresh_wake_reason;  // absent until a client wakes the refresher
  SharedNumber last_client_hit_monotonic;          // boot clock; raised by every /now and /contract
};

// The contract verdict of the latest "mode_transition" line; absent after a start, so
// the first contract always writes one.
struct LoggedTransition {
  std::optional<ContractMode> mode;
  std::optional<Reason> reason;
};

struct DaemonState {
  ClockModel clock;
  SyncRecord sync;
  ErrorRecord error;
  Quota quota;
  PollStatus poll;
  LoggedTransition logged_transition;
};

}  // namespace pelkd
