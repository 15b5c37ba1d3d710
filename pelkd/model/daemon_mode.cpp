/*
 * Works out the daemon's mode from the age of the last good sync, the source's own verdict and
 * recent client activity. Activity picks the refresh interval, the interval sets the age limit,
 * and daemon_mode holds the age against it; poll_interval_sec turns the mode back into a wait. No
 * result is stored, so a client's request alone can move the limit and with it the mode.
 */
#include "pelkd/model/daemon_mode.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "pelkd/core/timestamps.hpp"

namespace pelkd {

const char* mode_text(DaemonMode mode) {
  switch (mode) {
    case DaemonMode::kWarming: return "warming";
    case DaemonMode::kHoldover: return "holdover";
    case DaemonMode::kSlewing: return "slewing";
    case DaemonMode::kLive: return "live";
  }
  return "warming";
}

std::optional<double> cache_age_sec(const DaemonState& state, const Instant& now) {
  if (!state.sync.last_ok) return std::nullopt;
  const std::optional<std::int64_t>& last_ok_us = state.sync.last_ok->wall_us();
  if (!last_ok_us) return std::nullopt;
  // If the wall clock is set back 30 s during the 100 s after a sync, this gives 70 s and the boot
  // clock's 100 s then replaces it.
  std::int64_t age_us = std::max<std::int64_t>(now.wall_us - *last_ok_us, 0);
  // Whole microseconds cut short, as the wall clock is read, so that both read alike.
  if (auto boot_age_ns = boot_ns_since_sync(state, now)) age_us = std::max<std::int64_t>(age_us, *boot_age_ns / 1000);
  return static_cast<double>(age_us) / 1e6;
}

std::optional<std::int64_t> boot_ns_since_sync(const DaemonState& state, const Instant& now) {
  if (!state.sync.last_ok_mono) return std::nullopt;
  // Subtracting first would give 5.1 - 5.0 = 0.0999999..., which the cut to microseconds turns
  // into 99999; rounding each first gives 100000.
  return std::llround(now.boot_sec * 1e9) - std::llround(*state.sync.last_ok_mono * 1e9);
}

bool client_recently_active(const DaemonState& state, double now_mono, const Settings& s) {
  auto hit = state.poll.last_client_hit_monotonic.get();
  if (!hit) return false;
  return now_mono - *hit <= s.IDLE_AFTER_SEC;
}

double target_live_refresh_sec(const DaemonState& state, double now_mono, const Settings& s) {
  return client_recently_active(state, now_mono, s) ? s.ACTIVE_REFRESH_SEC : s.IDLE_REFRESH_SEC;
}

double holdover_threshold_sec(const DaemonState& state, const Instant& now, const Settings& s) {
  // With a 60 s interval and a cap of 120 s the limit is 90 s, so a poll may come half an interval
  // late; a 100 s interval would give 150 s and is held to 120 s.
  return std::min(s.CONTRACT_LIVE_VALID_SEC, 1.5 * target_live_refresh_sec(state, now.boot_sec, s));
}

std::optional<double> source_validity_left_sec(const DaemonState& state, double now_mono) {
  if (!state.sync.source_live_until_mono) return std::nullopt;
  return *state.sync.source_live_until_mono - now_mono;
}

DaemonMode daemon_mode(const DaemonState& state, const Instant& now, const Settings& s) {
  if (!state.sync.cache || !state.clock.anchor_pelk_epoch) return DaemonMode::kWarming;
  if (!state.sync.last_ok || state.sync.source_not_live) return DaemonMode::kHoldover;
  // At its very end the site's verdict still holds, as an age at a limit is within it.
  if (auto left = source_validity_left_sec(state, now.boot_sec); left && *left < 0.0) return DaemonMode::kHoldover;
  auto age = cache_age_sec(state, now);
  if (age && *age > holdover_threshold_sec(state, now, s)) return DaemonMode::kHoldover;
  // slewing() does not look at the time, so a slew past its end still counts here until
  // finalize_ended_slew or another change to the model clears it.
  if (state.clock.slewing()) return DaemonMode::kSlewing;
  return DaemonMode::kLive;
}

double poll_interval_sec(const DaemonState& state, const Instant& now, const Settings& s) {
  if (daemon_mode(state, now, s) == DaemonMode::kHoldover) return s.HOLDOVER_RETRY_SEC;
  return target_live_refresh_sec(state, now.boot_sec, s);
}

}  // namespace pelkd
