// Live anchor installation: applies one fresh upstream sample to the clock model (a
// step when the model has no anchor or the daemon has been in holdover, otherwise a
// measurement whose offset is dropped inside the deadband or removed by a bounded
// linear slew), and keeps the sync record: the last good sync, the sample, and the
// rejoin guard that follows a long holdover. The sample checks are
// in pelkd/model/sample_check.hpp.
#pragma once

#include <optional>
#include <string>

#include "pelkd/clock/daemon_state.hpp"
#include "pelkd/core/json.hpp"
#include "pelkd/core/log.hpp"
#include "pelkd/model/sample_check.hpp"

namespace pelkd {

// What the poll knows of the reply beside its body.
struct ReplyFacts {
  std::optional<double> latency_ms;  // the exchange's duration; absent keeps no anchor latency
  // The certificate was checked at the upstream's own time (the wall clock lay outside
  // its validity), which then stands in for the skew check against the wall clock.
  bool time_vouched_by_certificate = false;
  // How much older than its arrival the sample was (a shared cache's age), best
  // estimate, seconds; the anchored time moves forward by it.
  double age_sec = 0.0;
  // The bound's share the daemon cannot measure: the age's half-spread and a site
  // daemon's own bound, ms.
  double inherited_ms = 0.0;
  // How long a site daemon's verdict on the sample holds from its arrival at least,
  // seconds; absent for a sample not from a site.
  std::optional<double> source_valid_for_sec = std::nullopt;
};

// Installs the sample at now (the reply's arrival) for a poll asked for by trigger. Throws SyncFailure
// before changing anything when the sample's times cannot be read or lie outside
// what checked_sample_epoch accepts against the trusted time, when its UTC time lies
// below the trusted lower bound by more than its latency ("BelowTrustedBound"), or
// when it is slower than CONTRACT_MAX_API_LATENCY_MS and the model's uncertainty is
// smaller than its latency ("SlowReply"). Returns the measurement's log line, if
// any, to be written once _lock is released.
std::optional<LogEvent> install_live_anchor(const Json& sample, const Instant& now, const std::string& trigger,
                                            const ReplyFacts& reply = {}) REQUIRES(_lock);

// The site daemon the samples come from is not live: neither is this daemon until
// the next good sync.
void record_source_not_live() REQUIRES(_lock);

// Records a good sync at now: last_ok from its wall clock, last_ok_mono from its boot clock.
void mark_last_good_sync(const Instant& now) REQUIRES(_lock);

// A reply that was not a sample still tells how long the upstream took.
void record_reply_timing(double latency_ms, const std::string& receive_time) REQUIRES(_lock);

// True while a rejoin guard runs at now_mono (on the live state or a published copy).
bool rejoin_guard_runs(const SyncRecord& sync, double now_mono);

// Clears a rejoin guard that has run out by now_mono; true while it still runs.
bool rejoin_guard_active(double now_mono) REQUIRES(_lock);

}  // namespace pelkd
