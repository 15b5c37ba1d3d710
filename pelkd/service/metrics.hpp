// The metrics exposition in the Prometheus text format 0.0.4: the fixed gauges first,
// then the gauges, counters and the histogram operators add (sync, offset, rate,
// poll interval, validity, segment, latency and uncertainty in seconds, polls,
// contracts, HTTP replies, upstream request durations) and the process's own. The
// verdict gauges carry the contract's verdict at the scrape's instant, so that
// nothing watching the scrape (pelkd --status, --wait-safe, the alert rules) can
// part from what /contract says. A scrape reads the state and changes nothing.
#pragma once

#include <optional>
#include <string>

#include "pelkd/clock/daemon_state.hpp"
#include "pelkd/model/verdict.hpp"
#include "pelkd/service/reply.hpp"

namespace pelkd {

inline constexpr const char* kMetricsMediaType = "text/plain; version=0.0.4; charset=utf-8";

// What one scrape shows, copied from the state at its instant.
struct MetricsFacts {
  ContractVerdict verdict{ContractMode::kWarming, false, kHealthRed, Reason::kWarmingNoCache, 0.0};
  const char* daemon_mode = nullptr;
  bool cache_present = false;
  long long contract_sequence = 0;
  long long requests_used = 0;
  bool quota_exhausted = false;
  bool slew_active = false;
  double slew_remaining_sec = 0.0;  // unrounded
  bool guard_active = false;        // the rejoin guard runs at the scrape's instant
  std::optional<double> age_sec;    // wall-clock age of the last good sync, unrounded
  std::optional<double> last_sync_epoch;  // wall clock, seconds; absent before the first good sync
  std::optional<double> uncertainty_ms;   // the contract's bound; absent while there is no time
  std::optional<double> last_api_latency_ms;  // the latest reply's, good or not
  bool wall_clock_behind = false;   // the wall clock lies below the trusted lower bound
  double valid_until_epoch = 0.0;   // wall clock: the verdict's valid_until
  std::optional<double> last_offset_sec;  // last measurement, sample minus model; positive when the model was behind
  double rate_offset = 0.0;  // the model's rate less one (boot-clock seconds): the running slew's, else 0.0
  std::optional<double> pelk_minus_utc_sec;  // the model's PELK less its UTC; absent without time
  double poll_interval_sec = 0.0;   // the schedule's interval between polls at this instant
};

// Escapes a label value: backslash, double quote and line feed, in that order.
std::string _prom_label(const std::optional<std::string>& value);

// Reads `state` (a published copy, or the live _state with _lock held); writes nothing.
MetricsFacts gather_metrics(const Instant& now, const DaemonState& state, const Settings& s);

// Appends the exposition but the process's metrics, each line with its line feed.
// Reads no state but the counters and whether the segment is published.
void render_metrics(std::string& out, const MetricsFacts& facts);

// GET /metrics.
void metrics(ReplyWriter& reply);

}  // namespace pelkd
