// The clock model: turns the last accepted sample into a clock that keeps running
// between polls on the suspend-proof monotonic clock, with a linear slew while one is set, and
// decides the daemon mode. Nothing here reads the wall clock to compute time, takes
// a lock, allocates or does I/O. Each function reads `state`: the live _state, with
// _lock held (the default), or a published copy, which needs no lock.
#pragma once

#include <optional>
#include <string>

#include "pelkd/core/state.hpp"

namespace pelkd {

// The model's two epochs at one instant; both absent when there is no anchor.
struct ModelEpochs {
  std::optional<double> pelk;
  std::optional<double> utc;
  bool has_time() const { return pelk.has_value() && utc.has_value(); }
};

// Daemon modes, lower case.
inline constexpr const char* kModeWarming = "warming";
inline constexpr const char* kModeHoldover = "holdover";
inline constexpr const char* kModeSlewing = "slewing";
inline constexpr const char* kModeLive = "live";

// A client counts as active up to and including IDLE_AFTER_SEC after its last request.
bool client_recently_active_unlocked(std::optional<double> now_mono = std::nullopt, const DaemonState& state = _state);

// ACTIVE_REFRESH_SEC while a client is active, else IDLE_REFRESH_SEC.
double target_live_refresh_sec_unlocked(std::optional<double> now_mono = std::nullopt,
                                         const DaemonState& state = _state);

// min(CONTRACT_LIVE_VALID_SEC, 1.5 x the target live refresh interval): a last good
// sync older than this puts the daemon in holdover and makes the next sample re-anchor.
double holdover_threshold_sec_unlocked(double now_mono, const DaemonState& state = _state);

// "warming", "holdover", "slewing" or "live", first matching test wins.
const char* mode_unlocked(std::optional<double> now_mono = std::nullopt, const DaemonState& state = _state);

// Correction the slew has added by now_mono: 0.0 at its start, all of it from its end on.
double slew_correction_unlocked(double now_mono, const DaemonState& state = _state);

// The model's PELK and UTC epochs at now_mono.
ModelEpochs model_epochs_unlocked(std::optional<double> now_mono = std::nullopt, const DaemonState& state = _state);

// True when a slew has ended by now_mono and is still set: the next write section
// makes it part of the anchor (maybe_finalize_slew_unlocked).
bool slew_ended(double now_mono, const DaemonState& state);

// Makes a slew that has ended by now_mono part of the anchor and clears it; true
// when it did. Works on the live _state only.
bool maybe_finalize_slew_unlocked(double now_mono);

// The serve floor keeps /now and /contract from running backwards: a model behind
// last_served_epoch serves the floor (keeping its PELK-UTC difference), and the floor
// then becomes the served PELK time. Does nothing when the model has no time.
// Safe on a published copy: the floor is raised by compare-and-swap in the copy's
// cell, and what is served is never below the floor at the moment it was raised.
ModelEpochs apply_serve_floor_unlocked(const ModelEpochs& model, const DaemonState& state = _state);

// max(0.0, slew_end_mono - now_mono) while a slew is set, else 0.0.
double slew_remaining_sec_unlocked(double now_mono, const DaemonState& state = _state);

// The offset between the model and the last accepted sample that the model knows of
// and has not corrected by now_mono, in milliseconds, never negative: the correction
// a running slew has still to apply, or the offset left inside the deadband at the
// last measurement. 0.0 after a re-anchor, a warm start or a finished slew.
double uncorrected_offset_ms_unlocked(double now_mono, const DaemonState& state = _state);

}  // namespace pelkd
