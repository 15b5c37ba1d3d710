#include "pelkd/model/trusted_time.hpp"

#include <algorithm>
#include <atomic>

#include "pelkd/core/timestamps.hpp"
#include "pelkd/model/daemon_mode.hpp"
#include "pelkd/model/verdict.hpp"

#ifndef PELKD_BUILD_EPOCH
#error "PELKD_BUILD_EPOCH must be defined by the build"
#endif

namespace pelkd {
namespace {

inline constexpr double kDisagreementAllowanceSec = 1.0;
inline constexpr double kDisagreementAllowanceRate = 500e-6;
inline constexpr double kWallBehindToleranceSec = 1.0;

std::atomic<bool> build_epoch_pinned{false};
std::atomic<double> build_epoch_pinned_value{0.0};

bool model_on_boot_clock(const DaemonState& state) {
  return state.clock.has_anchor() && !state.sync.last_ok_mono_from_wall;
}

}  // namespace

double build_epoch() {
  if (build_epoch_pinned.load(std::memory_order_acquire)) return build_epoch_pinned_value.load();
  return static_cast<double>(PELKD_BUILD_EPOCH);
}

void set_test_build_epoch(std::optional<double> epoch) {
  if (epoch) build_epoch_pinned_value.store(*epoch);
  build_epoch_pinned.store(epoch.has_value(), std::memory_order_release);
}

std::optional<double> anchor_latency_ms(const SyncRecord& sync) {
  return sync.anchor_latency_ms ? sync.anchor_latency_ms : sync.last_api_latency_ms;
}

double clock_disagreement_sec(const DaemonState& state, const Instant& now) {
  if (!state.sync.last_ok_mono || !state.sync.last_ok) return 0.0;
  const std::optional<std::int64_t>& last_ok_us = state.sync.last_ok->wall_us();
  if (!last_ok_us) return 0.0;
  double boot_elapsed = now.boot_sec - *state.sync.last_ok_mono;
  double wall_ahead = (now.wall_epoch() - static_cast<double>(*last_ok_us) / 1e6) - boot_elapsed;
  double allowance = kDisagreementAllowanceSec + kDisagreementAllowanceRate * std::max(0.0, boot_elapsed);
  return wall_ahead > allowance ? wall_ahead : 0.0;
}

double host_clock_error_ms(const DaemonState& state, const Instant& now) {
  return clock_disagreement_sec(state, now) * 1000.0 + state.sync.downtime_allowance_ms +
         state.sync.correction_allowance_ms + state.sync.anchor_inherited_ms;
}

double model_uncertainty_ms(const DaemonState& state, const Instant& now, const Settings& s) {
  double known_ms = uncorrected_offset_ms(state.clock, now.boot_sec) + host_clock_error_ms(state, now);
  return uncertainty_ms_for(anchor_latency_ms(state.sync), cache_age_sec(state, now), known_ms, s);
}

double trusted_lower_bound(const DaemonState& state, double now_mono) {
  double bound = build_epoch();
  if (state.sync.last_live_utc_epoch) {
    // The sample's UTC time was stamped before it arrived; within the boot that saw it
    // arrive, the boot clock has counted no more time since than has passed.
    double since_sync = 0.0;
    if (state.sync.last_ok_mono && !state.sync.last_ok_mono_from_wall) {
      since_sync = std::max(0.0, now_mono - *state.sync.last_ok_mono);
    }
    // A sample that came through a cache or a site may lie above the truth by what it inherited.
    bound = std::max(bound, *state.sync.last_live_utc_epoch - state.sync.anchor_inherited_ms / 1000.0 + since_sync);
  }
  return bound;
}

std::optional<double> wall_clock_behind_sec(const DaemonState& state, const Instant& now) {
  double behind = trusted_lower_bound(state, now.boot_sec) - now.wall_epoch();
  if (behind > kWallBehindToleranceSec) return behind;
  return std::nullopt;
}

double trusted_reference_epoch(const DaemonState& state, const Instant& now) {
  // After a good sync of this boot the boot clock carries the trusted time: a wall clock
  // far ahead must not make every later sample look too old.
  if (model_on_boot_clock(state) && state.sync.last_live_utc_epoch) return trusted_lower_bound(state, now.boot_sec);
  return std::max(now.wall_epoch(), trusted_lower_bound(state, now.boot_sec));
}

std::optional<double> certificate_check_epoch(const DaemonState& state, double now_mono) {
  if (!model_on_boot_clock(state)) return std::nullopt;
  return model_epochs(state.clock, now_mono).utc;
}

bool certificate_window_accepts(const CertificateWindow& window, double wall_epoch, double claimed_utc_epoch,
                                double lower_bound_epoch, double latency_sec) {
  if (window.contains(wall_epoch)) return true;
  return window.contains(claimed_utc_epoch) && claimed_utc_epoch >= lower_bound_epoch - latency_sec;
}

}  // namespace pelkd
