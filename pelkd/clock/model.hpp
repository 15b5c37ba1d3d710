// The clock model: turns the last accepted sample into a clock that keeps running
// between polls on the suspend-proof monotonic clock, with a linear slew while one is set, and
// decides the daemon mode. Nothing here reads the wall clock to compute time, takes
// a lock, allocates or does I/O; every function is called with _lock held.
#pragma once

#include <optional>
#include <string>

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
bool client_recently_active_unlocked(std::optional<double> now_mono = std::nullopt);

// ACTIVE_REFRESH_SEC while a client is active, else IDLE_REFRESH_SEC.
double target_live_refresh_sec_unlocked(std::optional<double> now_mono = std::nullopt);

// min(CONTRACT_LIVE_VALID_SEC, 1.5 x the target live refresh interval): a last good
// sync older than this puts the daemon in holdover and makes the next sample re-anchor.
double holdover_threshold_sec_unlocked(double now_mono);

// "warming", "holdover", "slewing" or "live", first matching test wins.
const char* mode_unlocked(std::optional<double> now_mono = std::nullopt);

// Correction the slew has added by now_mono: 0.0 at its start, all of it from its end on.
double slew_correction_unlocked(double now_mono);

// The model's PELK and UTC epochs at now_mono.
ModelEpochs model_epochs_unlocked(std::optional<double> now_mono = std::nullopt);

// Makes a slew that has ended by now_mono part of the anchor and clears it.
void maybe_finalize_slew_unlocked(double now_mono);

// The serve floor keeps /now and /contract from running backwards: a model behind
// last_served_epoch serves the floor (keeping its PELK-UTC difference), and the floor
// then becomes the served PELK time. Does nothing when the model has no time.
ModelEpochs apply_serve_floor_unlocked(const ModelEpochs& model);

// max(0.0, slew_end_mono - now_mono) while a slew is set, else 0.0.
double slew_remaining_sec_unlocked(double now_mono);

// The offset between the model and the last accepted sample that the model knows of
// and has not corrected by now_mono, in milliseconds, never negative: the correction
// a running slew has still to apply, or the offset left inside the deadband at the
// last measurement. 0.0 after a re-anchor, a warm start or a finished slew.
double uncorrected_offset_ms_unlocked(double now_mono);

}  // namespace pelkd
