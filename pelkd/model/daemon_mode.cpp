#include "pelkd/model/daemon_mode.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "pelkd/core/clock_seam.hpp"
#include "pelkd/core/settings.hpp"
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

std::optional<double> cache_age_sec(const DaemonState& state) {
  auto wall_us = wall_age_us(state.sync.last_ok);
  if (!wall_us) return std::nullopt;
  std::int64_t age_us = std::max<std::int64_t>(*wall_us, 0);
  if (state.sync.last_ok_mono) {
    // Whole microseconds, like the wall-clock age, so that both read alike.
    age_us = std::max<std::int64_t>(age_us, std::llround((mono_now() - *state.sync.last_ok_mono) * 1e6));
  }
  return static_cast<double>(age_us) / 1e6;
}

bool client_recently_active(const DaemonState& state, double now_mono) {
  auto hit = state.poll.last_client_hit_monotonic.get();
  if (!hit) return false;
  return now_mono - *hit <= settings().IDLE_AFTER_SEC;
}

double target_live_refresh_sec(const DaemonState& state, double now_mono) {
  return client_recently_active(state, now_mono) ? settings().ACTIVE_REFRESH_SEC : settings().IDLE_REFRESH_SEC;
}

double holdover_threshold_sec(const DaemonState& state, double now_mono) {
  return std::min(settings().CONTRACT_LIVE_VALID_SEC, 1.5 * target_live_refresh_sec(state, now_mono));
}

DaemonMode daemon_mode(const DaemonState& state, double now_mono) {
  if (!state.sync.cache || !state.clock.anchor_pelk_epoch) return DaemonMode::kWarming;
  if (!state.sync.last_ok) return DaemonMode::kHoldover;
  auto age = cache_age_sec(state);
  if (age && *age > holdover_threshold_sec(state, now_mono)) return DaemonMode::kHoldover;
  if (state.clock.slewing()) return DaemonMode::kSlewing;
  return DaemonMode::kLive;
}

}  // namespace pelkd
