// The operator's view of the daemon: /health (finalises a finished slew first)
// and /status (changes nothing). Neither counts as client activity, and both read
// the published state without taking _lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pelkd/clock/daemon_state.hpp"
#include "pelkd/core/timestamps.hpp"
#include "pelkd/model/daemon_mode.hpp"
#include "pelkd/service/reply.hpp"

namespace pelkd {


// What /health and /status show, copied from the state at one instant.
struct OperatorFacts {
  std::int64_t now_wall_us = 0;  // the instant's wall clock, UTC microseconds since 1970
  DaemonMode daemon_mode = DaemonMode::kWarming;
  std::optional<double> age_sec;             // wall-clock age of the last good sync, unrounded
  double slew_remaining_sec = 0.0;           // unrounded
  bool slew_active = false;
  std::optional<WallStamp> last_ok;
  std::optional<std::string> last_error;
  std::optional<std::string> usage_period_start;
  double backoff_sec = 0.0;
  bool cache_present = false;
  std::optional<double> last_served_epoch;   // PELK epoch
  std::string quota_status;
  long long requests_used = 0;
  bool quota_exhausted = false;
  double poll_interval_sec = 0.0;
  // Boot-clock seconds until the refresher's current wait ends (0 while a poll runs);
  // absent before the first wait.
  std::optional<double> next_poll_in_sec;
  bool wall_clock_behind = false;  // the wall clock lies below the trusted lower bound
};

// Reads `state` (a published copy, or the live _state with _lock held); writes nothing.
void gather_operator_facts(const Instant& now, const DaemonState& state, const Settings& s, OperatorFacts& facts);

// Append the documents in the reply form with their final line feed; read no state.
void render_health(std::string& out, const OperatorFacts& facts);
void render_status(std::string& out, const OperatorFacts& facts);

// GET /health and GET /status.
void health(ReplyWriter& reply);
void status(ReplyWriter& reply);

}  // namespace pelkd
