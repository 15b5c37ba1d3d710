/*
 * Computes the served time as anchor plus elapsed monotonic time plus slew correction, and derives
 * the mode from the same state. Most functions only read the state they are given;
 * maybe_finalize_slew_unlocked rewrites the live anchor once a slew has ended, and
 * apply_serve_floor_unlocked raises the shared floor.
 */
#include "pelkd/clock/model.hpp"

#include <algorithm>
#include <cmath>

#include "pelkd/core/clock_seam.hpp"
#include "pelkd/core/settings.hpp"
#include "pelkd/core/state.hpp"
#include "pelkd/core/timestamps.hpp"

namespace pelkd {

bool client_recently_active_unlocked(std::optional<double> now_mono, const DaemonState& state) {
  double now = now_mono.value_or(mono_now());
  auto hit = state.last_client_hit_monotonic.get();
  if (!hit) return false;
  return now - *hit <= settings().IDLE_AFTER_SEC;
}

double target_live_refresh_sec_unlocked(std::optional<double> now_mono, const DaemonState& state) {
  return client_recently_active_unlocked(now_mono, state) ? settings().ACTIVE_REFRESH_SEC : settings().IDLE_REFRESH_SEC;
}

double holdover_threshold_sec_unlocked(double now_mono, const DaemonState& state) {
  // With a target interval of 20 s and a contract limit of 60 s the threshold is 30 s; with a
  // target of 100 s the limit caps it at 60 s.
  return std::min(settings().CONTRACT_LIVE_VALID_SEC, 1.5 * target_live_refresh_sec_unlocked(now_mono, state));
}

const char* mode_unlocked(std::optional<double> now_mono, const DaemonState& state) {
  double now = now_mono.value_or(mono_now());
  if (!state.cache || !state.anchor_pelk_epoch) return kModeWarming;
  if (!state.last_ok) return kModeHoldover;
  auto age = cache_age_sec_unlocked(state);
  if (age && *age > holdover_threshold_sec_unlocked(now, state)) return kModeHoldover;
  // Tests only that a slew is set, so one past its end still counts as slewing until
  // maybe_finalize_slew_unlocked clears it.
  if (state.slew_start_mono && state.slew_end_mono && state.slew_total_sec != 0.0) return kModeSlewing;
  return kModeLive;
}

double slew_correction_unlocked(double now_mono, const DaemonState& state) {
  if (!state.slew_start_mono || !state.slew_end_mono) return 0.0;
  if (now_mono <= *state.slew_start_mono) return 0.0;
  // From the end on the stored total is returned rather than elapsed time times rate, so rounding
  // in the rate cannot leave a residue.
  if (now_mono >= *state.slew_end_mono) return state.slew_total_sec;
  return (now_mono - *state.slew_start_mono) * state.slew_rate;
}

ModelEpochs model_epochs_unlocked(std::optional<double> now_mono, const DaemonState& state) {
  double now = now_mono.value_or(mono_now());
  if (!state.anchor_pelk_epoch || !state.anchor_mono) return {};
  // Without a UTC anchor the PELK anchor stands in, which makes the two epochs equal.
  double utc_anchor = state.anchor_utc_epoch.value_or(*state.anchor_pelk_epoch);
  double elapsed = now - *state.anchor_mono;
  double correction = slew_correction_unlocked(now, state);
  return {(*state.anchor_pelk_epoch + elapsed) + correction, (utc_anchor + elapsed) + correction};
}

bool slew_ended(double now_mono, const DaemonState& state) {
  return state.slew_end_mono && now_mono >= *state.slew_end_mono;
}

bool maybe_finalize_slew_unlocked(double now_mono) {
  if (!slew_ended(now_mono, _state)) return false;
  double end = *_state.slew_end_mono;
  // Evaluated at the slew's end, not at now_mono, and before the slew fields are cleared, because
  // the model still needs them. Take an anchor of 1000 at mono 0 and a 0.5 s slew ending at mono
  // 10: the new anchor is 1010.5 at mono 10, and mono 12 reads 1012.5 both before and after.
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
  return true;
}

ModelEpochs apply_serve_floor_unlocked(const ModelEpochs& model, const DaemonState& state) {
  if (!model.has_time()) return model;
  // The floor may have been raised past the model by another thread meanwhile:
  // what is served is whatever the floor is once raised.
  double floor = state.last_served_epoch.raise_to(*model.pelk);
  if (floor == *model.pelk) return model;
  // Both epochs move by the same amount: a model of PELK 100.0 and UTC 90.0 under a floor of 100.3
  // serves 100.3 and 90.3.
  double difference = *model.pelk - *model.utc;
  return {floor, floor - difference};
}

double slew_remaining_sec_unlocked(double now_mono, const DaemonState& state) {
  if (!state.slew_end_mono) return 0.0;
  return std::max(0.0, *state.slew_end_mono - now_mono);
}

double uncorrected_offset_ms_unlocked(double now_mono, const DaemonState& state) {
  // A 0.5 s slew that has applied 0.2 s by now leaves 0.3 s, reported as 300 ms when the deadband
  // offset is zero.
  double slew_still_to_apply = state.slew_total_sec - slew_correction_unlocked(now_mono, state);
  return std::fabs(state.deadband_offset_sec + slew_still_to_apply) * 1000.0;
}

}  // namespace pelkd
