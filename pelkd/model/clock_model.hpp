// The clock model: turns an anchor (one instant known on the PELK and UTC scales
// and on the boot clock) into a clock that keeps running between polls, with a
// linear slew while one is set. A plain value: copied into every published copy
// of the state, changed only through the functions below, which read no clock,
// take no lock, allocate nothing and do no I/O.
//
// Epochs are seconds since 1970 on the scale named; "mono" values are readings of
// the boot clock (CLOCK_BOOTTIME, see clock_seam.hpp) in seconds and never reach a file.
#pragma once

#include <optional>

#include "pelkd/core/shared_cell.hpp"

namespace pelkd {

// The model's two epochs at one instant; both absent when there is no anchor.
struct ModelEpochs {
  std::optional<double> pelk;
  std::optional<double> utc;
  bool has_time() const { return pelk.has_value() && utc.has_value(); }
};

struct ClockModel {
  std::optional<double> anchor_pelk_epoch;  // PELK epoch at anchor_mono
  std::optional<double> anchor_utc_epoch;   // UTC epoch at anchor_mono
  std::optional<double> anchor_mono;        // boot clock
  // Serve floor, PELK epoch. Raised by every /now and /contract, also by readers of a
  // published copy; a re-anchor restarts it, so a copy from before cannot raise it again.
  SharedNumber last_served_epoch;
  double slew_total_sec = 0.0;  // signed: positive when the model was behind
  std::optional<double> slew_start_mono;
  std::optional<double> slew_end_mono;
  double slew_rate = 0.0;  // seconds of correction per boot-clock second, signed
  // Sample minus model at anchor_mono, when the last measurement fell inside the
  // deadband and was left uncorrected; 0.0 after a re-anchor, a warm start or the
  // start of a slew (which carries its own offset). Positive when the model is behind.
  double deadband_offset_sec = 0.0;

  bool has_anchor() const { return anchor_pelk_epoch.has_value() && anchor_mono.has_value(); }
  bool slewing() const { return slew_start_mono && slew_end_mono && slew_total_sec != 0.0; }
};

// Correction the slew has added by now_mono: 0.0 at its start, all of it from its end on.
double slew_correction(const ClockModel& model, double now_mono);

// The model's PELK and UTC epochs at now_mono.
ModelEpochs model_epochs(const ClockModel& model, double now_mono);

// True when a slew has ended by now_mono and is still set.
bool slew_ended(const ClockModel& model, double now_mono);

// Makes a slew that has ended by now_mono part of the anchor and clears it; true when it did.
bool finalize_ended_slew(ClockModel& model, double now_mono);

// The serve floor keeps /now and /contract from running backwards: a model behind
// last_served_epoch serves the floor (keeping its PELK-UTC difference), and the floor
// then becomes the served PELK time. Does nothing when the model has no time.
// Safe on a published copy: the floor is raised by compare-and-swap in the copy's
// cell, and what is served is never below the floor at the moment it was raised.
ModelEpochs apply_serve_floor(const ClockModel& model, const ModelEpochs& epochs);

// How far the serve floor lies above the model's PELK epoch pelk_epoch, seconds
// (positive when the floor holds the time above the model; 0.0 without a floor).
// Reads the floor without raising it.
double floor_above(const ClockModel& model, double pelk_epoch);

// max(0.0, slew_end_mono - now_mono) while a slew is set, else 0.0.
double slew_remaining_sec(const ClockModel& model, double now_mono);

// The offset between the model and the last accepted sample that the model knows of
// and has not corrected by now_mono, in milliseconds, never negative: the correction
// a running slew has still to apply, or the offset left inside the deadband at the
// last measurement. 0.0 after a re-anchor, a warm start or a finished slew.
double uncorrected_offset_ms(const ClockModel& model, double now_mono);

// Clears the slew and the deadband offset: the model then knows of no offset.
void drop_corrections(ClockModel& model);

// Anchors the model at the given epochs at now_mono: the floor follows the anchor,
// even downwards, and no slew or deadband offset is left.
void reanchor(ClockModel& model, double pelk_epoch, double utc_epoch, double now_mono);

// Moves the anchor to now_mono at the given epochs, keeping the floor. delta_sec
// (sample minus model; positive when the model is behind) is kept as the deadband
// offset when it lies within deadband_sec, else removed by a linear slew at
// max_slew_rate, lasting at least a second. Returns the slew's duration, 0.0 without one.
double measure(ClockModel& model, double pelk_epoch, double utc_epoch, double now_mono, double delta_sec,
               double deadband_sec, double max_slew_rate);

}  // namespace pelkd
