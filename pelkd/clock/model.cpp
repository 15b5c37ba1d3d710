#include "pelkd/clock/model.hpp"

#include <algorithm>
#include <cmath>

#include "pelkd/core/clock_seam.hpp"
#include "pelkd/core/settings.hpp"
#include "pelkd/core/state.hpp"
#include "pelkd/core/timestamps.hpp"

namespace pelkd {

bool client_recently_active_unlocked(std::optional<double> now_mono) {
  double now = now_mono.value_or(mono_now());
  if (!_state.last_client_hit_monotonic) return false;
  return now - *_state.last_client_hit_monotonic <= settings().IDLE_AFTER_SEC;
}

double target_live_refresh_sec_unlocked(std::optional<double> now_mono) {
  return client_recently_active_unlocked(now_mono) ? settings().ACTIVE_REFRESH_SEC : settings().IDLE_REFRESH_SEC;
}

double holdover_threshold_sec_unlocked(double now_mono) {
  return std::min(settings().CONTRACT_LIVE_VALID_SEC, 1.5 * target_live_refresh_sec_unlocked(now_mono));
}

const char* mode_unlocked(std::optional<double> now_mono) {
  double now = now_mono.value_or(mono_now());
  if (!_state.cache || !_state.anchor_pelk_epoch) return kModeWarming;
  if (!_state.last_ok) return kModeHoldover;
  auto age = cache_age_sec_unlocked();
  if (age && *age > holdover_threshold_sec_unlocked(now)) return kModeHoldover;
  if (_state.slew_start_mono && _state.slew_end_mono && _state.slew_total_sec != 0.0) return kModeSlewing;
  return kModeLive;
}

double slew_correction_unlocked(double now_mono) {
  if (!_state.slew_start_mono || !_state.slew_end_mono) return 0.0;
  if (now_mono <= *_state.slew_start_mono) return 0.0;
  if (now_mono >= *_state.slew_end_mono) return _state.slew_total_sec;
  return (now_mono - *_state.slew_start_mono) * _state.slew_rate;
}

ModelEpochs model_epochs_unlocked(std::optional<double> now_mono) {
  double now = now_mono.value_or(mono_now());
  if (!_state.anchor_pelk_epoch || !_state.anchor_mono) return {};
  double utc_anchor = _state.anchor_utc_epoch.value_or(*_state.anchor_pelk_epoch);
  double elapsed = now - *_state.anchor_mono;
  double correction = slew_correction_unlocked(now);
  return {(*_state.anchor_pelk_epoch + elapsed) + correction, (utc_anchor + elapsed) + correction};
}

void maybe_finalize_slew_unlocked(double now_mono) {
  if (!_state.slew_end_mono || now_mono < *_state.slew_end_mono) return;
  double end = *_state.slew_end_mono;
  ModelEpochs at_end = model_epochs_unlocked(end);
  if (at_end.has_time()) {
    _state.anchor_pelk_epoch = at_end.pelk;
    _state.anchor_utc_epoch = at_end.utc;
    _state.anchor_mono = end;
  }
  _state.slew_total_sec = 0.0;
  _state.slew_start_mono.reset();
  _state.slew_end_mono.reset();
  _state.slew_rate = 0.0;
}

ModelEpochs apply_serve_floor_unlocked(const ModelEpochs& model) {
  if (!model.has_time()) return model;
  ModelEpochs served = model;
  if (_state.last_served_epoch && *model.pelk < *_state.last_served_epoch) {
    double difference = *model.pelk - *model.utc;
    served.pelk = *_state.last_served_epoch;
    served.utc = *_state.last_served_epoch - difference;
  }
  _state.last_served_epoch = served.pelk;
  return served;
}

double slew_remaining_sec_unlocked(double now_mono) {
  if (!_state.slew_end_mono) return 0.0;
  return std::max(0.0, *_state.slew_end_mono - now_mono);
}

double uncorrected_offset_ms_unlocked(double now_mono) {
  double slew_still_to_apply = _state.slew_total_sec - slew_correction_unlocked(now_mono);
  return std::fabs(_state.deadband_offset_sec + slew_still_to_apply) * 1000.0;
}

}  // namespace pelkd
