// The metrics exposition: 17 gauges in the Prometheus text format 0.0.4, with a
// verdict of the endpoint's own. A scrape reads the state and changes nothing.
#pragma once

#include <optional>
#include <string>

#include "pelkd/service/reply.hpp"

namespace pelkd {

inline constexpr const char* kMetricsMediaType = "text/plain; version=0.0.4; charset=utf-8";

struct MetricsVerdict {
  std::string mode;
  bool safe_to_consume = false;
  std::string reason;
  std::optional<double> cache_age_seconds;  // unrounded
  std::optional<double> api_latency_ms;
  std::string daemon_mode;
  bool rejoin_guard_active = false;
};

// Escapes a label value: backslash, double quote and line feed, in that order.
std::string _prom_label(const std::optional<std::string>& value);

// Called with _lock held; writes no state.
MetricsVerdict metrics_contract_state_unlocked(double now_mono);

// The 51 lines and a final line feed. Called with _lock held.
std::string metrics_text_unlocked(double now_mono);

// GET /metrics.
void metrics(ReplyWriter& reply);

}  // namespace pelkd
