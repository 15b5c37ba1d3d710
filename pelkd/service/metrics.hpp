// The metrics exposition in the Prometheus text format 0.0.4: the 17 named gauges,
// then the gauges and counters operators add (never-synced flag, last sync time,
// latency and uncertainty in seconds, polls, contracts and HTTP replies), with a
// verdict of the endpoint's own. A scrape reads the state and changes nothing.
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
  MetricsInputs inputs;
  const char* daemon_mode = nullptr;
  bool cache_present = false;
  long long contract_sequence = 0;
  long long requests_used = 0;
  bool quota_exhausted = false;
  bool slew_active = false;
  double slew_remaining_sec = 0.0;  // unrounded
  std::optional<double> last_sync_epoch;  // wall clock, seconds; absent before the first good sync
  std::optional<double> uncertainty_ms;   // the contract's bound; absent while there is no time
  std::optional<double> last_api_latency_ms;  // the latest reply's, good or not
  bool wall_clock_behind = false;   // the wall clock lies below the trusted lower bound
};

// Escapes a label value: backslash, double quote and line feed, in that order.
std::string _prom_label(const std::optional<std::string>& value);

// Reads `state` (a published copy, or the live _state with _lock held); writes nothing.
MetricsFacts gather_metrics(const Instant& now, const DaemonState& state, const Settings& s);

// Appends the exposition, each line with its line feed. Reads no state but the counters.
void render_metrics(std::string& out, const MetricsFacts& facts, const MetricsVerdict& verdict);

// GET /metrics.
void metrics(ReplyWriter& reply);

}  // namespace pelkd
