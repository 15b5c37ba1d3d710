/*
 * Keeps time running from one anchor by adding the boot-clock seconds elapsed since it and the
 * part of a linear slew that is due. model_epochs does this sum, and apply_serve_floor then lifts
 * its result to the floor where that is higher. measure and reanchor both replace the anchor with
 * the epochs they are given, but only reanchor restarts the floor and only measure starts a slew.
 * Both drop the previous slew, so any correction not already in those epochs is lost.
 */
#include "pelkd/model/clock_model.hpp"

#include <algorithm>
#include <cmath>

namespace pelkd {
namespace {

void clear_slew(ClockModel& model) {
  model.slew_total_sec = 0.0;
  model.slew_start_mono.reset();
  model.slew_end_mono.reset();
  model.slew_rate = 0.0;
}

}  // namespace

void drop_corrections(ClockModel& model) {
  clear_slew(model);
  model.deadband_offset_sec = 0.0;
}

double slew_correction(const ClockModel& model, double now_mono) {
  if (!model.slew_start_mono || !model.slew_end_mono) return 0.0;
  if (now_mono <= *model.slew_start_mono) return 0.0;
  if (now_mono >= *model.slew_end_mono) return model.slew_total_sec;
  // slew_rate is the total divided by the duration, so this line reaches slew_total_sec at the end
  // without a step.
  return (now_mono - *model.slew_start_mono) * model.slew_rate;
}

ModelEpochs model_epochs(const ClockModel& model, double now_mono) {
  if (!model.has_anchor()) return {};
  // Without a UTC anchor the PELK one stands in, and the two epochs come out equal.
  double utc_anchor = model.anchor_utc_epoch.value_or(*model.anchor_pelk_epoch);
  double elapsed = now_mono - *model.anchor_mono;
  double correction = slew_correction(model, now_mono);
  return {(*model.anchor_pelk_epoch + elapsed) + correction, (utc_anchor + elapsed) + correction};
}

bool slew_ended(const ClockModel& model, double now_mono) {
  return model.slew_end_mono && now_mono >= *model.slew_end_mono;
}

bool finalize_ended_slew(ClockModel& model, double now_mono) {
  if (!slew_ended(model, now_mono)) return false;
  // Anchoring at the slew's end, not at now_mono, keeps the time unchanged however late this runs:
  // the seconds since then count as elapsed. The epochs must be read before clear_slew, or the
  // correction would be lost.
  double end = *model.slew_end_mono;
  ModelEpochs at_end = model_epochs(model, end);
  if (at_end.has_time()) {
    model.anchor_pelk_epoch = at_end.pelk;
    model.anchor_utc_epoch = at_end.utc;
    model.anchor_mono = end;
  }
  clear_slew(model);
  return true;
}

ModelEpochs apply_serve_floor(const ClockModel& model, const ModelEpochs& epochs) {
  if (!epochs.has_time()) return epochs;
  // The floor may have been raised past the model by another thread meanwhile:
  // what is served is whatever the floor is once raised.
  double floor = model.last_served_epoch.raise_to(*epochs.pelk);
  if (floor == *epochs.pelk) return epochs;
  // With PELK 105, UTC 100 and a floor of 107, the result is 107 and 102.
  double difference = *epochs.pelk - *epochs.utc;
  return {floor, floor - difference};
}

double floor_above(const ClockModel& model, double pelk_epoch) {
  auto floor = model.last_served_epoch.get();
  return floor ? std::max(0.0, *floor - pelk_epoch) : 0.0;
}

double slew_remaining_sec(const ClockModel& model, double now_mono) {
  if (!model.slew_end_mono) return 0.0;
  return std::max(0.0, *model.slew_end_mono - now_mono);
}

double uncorrected_offset_ms(const ClockModel& model, double now_mono) {
  double slew_still_to_apply = model.slew_total_sec - slew_correction(model, now_mono);
  return std::fabs(model.deadband_offset_sec + slew_still_to_apply) * 1000.0;
}

void reanchor(ClockModel& model, double pelk_epoch, double utc_epoch, double now_mono) {
  model.anchor_pelk_epoch = pelk_epoch;
  model.anchor_utc_epoch = utc_epoch;
  model.anchor_mono = now_mono;
  model.last_served_epoch.restart(pelk_epoch);
  drop_corrections(model);
}

double measure(ClockModel& model, double pelk_epoch, double utc_epoch, double now_mono, double delta_sec,
               double deadband_sec, double max_slew_rate) {
  model.anchor_pelk_epoch = pelk_epoch;
  model.anchor_utc_epoch = utc_epoch;
  model.anchor_mono = now_mono;
  // This leaves deadband_offset_sec alone, so each branch below sets it.
  clear_slew(model);
  if (std::fabs(delta_sec) <= deadband_sec) {
    model.deadband_offset_sec = delta_sec;  // not corrected, but still known
    return 0.0;
  }
  // The inner max keeps a zero rate from dividing by zero. An offset of 0.05 s at 0.01 takes 5 s;
  // 0.002 s would take 0.2 s, is stretched to 1 s and so slews at 0.002.
  double duration = std::max(std::fabs(delta_sec) / std::max(max_slew_rate, 0.000001), 1.0);
  model.deadband_offset_sec = 0.0;  // the slew carries the whole offset
  model.slew_total_sec = delta_sec;
  model.slew_start_mono = now_mono;
  model.slew_end_mono = now_mono + duration;
  model.slew_rate = delta_sec / duration;
  return duration;
}

}  // namespace pelkd
