#include "pelkd/clock/anchor.hpp"

#include <algorithm>
#include <cmath>

#include "pelkd/clock/model.hpp"
#include "pelkd/core/json_text.hpp"
#include "pelkd/core/log.hpp"
#include "pelkd/core/settings.hpp"
#include "pelkd/core/state.hpp"
#include "pelkd/core/sync_failure.hpp"
#include "pelkd/core/timestamps.hpp"

namespace pelkd {
namespace {

inline constexpr const char* kGuardReason = "guarded_recovery_after_holdover";

double read_time_text(const Json& value, const char* member) {
  if (!value.is_string() || value.get_ref<const std::string&>().empty()) {
    throw SyncFailure("MissingTime", std::string("sample member ") + member + " is missing or not a text");
  }
  try {
    return checked_sample_epoch(parse_iso_epoch(value.get<std::string>()), member);
  } catch (const std::exception& e) {
    throw SyncFailure("InvalidTimestamp", e.what());
  }
}

void clear_slew_unlocked() {
  _state.slew_total_sec = 0.0;
  _state.slew_start_mono.reset();
  _state.slew_end_mono.reset();
  _state.slew_rate = 0.0;
}

void reanchor_unlocked(const SampleTimes& live, double now_mono, std::optional<double> age) {
  _state.anchor_pelk_epoch = live.pelk;
  _state.anchor_utc_epoch = live.utc;
  _state.anchor_mono = now_mono;
  _state.last_served_epoch.restart(live.pelk);  // the floor follows the sample, even downwards
  clear_slew_unlocked();
  _state.deadband_offset_sec = 0.0;
  if (age && *age > settings().CONTRACT_HOLDOVER_SOFT_SEC) {
    _state.rejoin_guard_until_mono = now_mono + settings().CONTRACT_REJOIN_GUARD_SEC;
    _state.rejoin_guard_reason = kGuardReason;
    _state.last_recovery_holdover_age_sec = round3(*age);
  }
}

void measure_and_correct_unlocked(const SampleTimes& live, double now_mono) {
  const Settings& s = settings();
  maybe_finalize_slew_unlocked(now_mono);
  ModelEpochs model = model_epochs_unlocked(now_mono);
  double current_pelk = model.has_time() ? *model.pelk : live.pelk;
  double current_utc = model.has_time() ? *model.utc : live.utc;
  if (_state.last_served_epoch && current_pelk < *_state.last_served_epoch) {
    double shift = *_state.last_served_epoch - current_pelk;
    current_pelk += shift;
    current_utc += shift;
  }
  // delta: sample minus model; positive when the model is behind the sample.
  double delta = live.pelk - current_pelk;
  double delta_ms = round3(delta * 1000.0);
  _state.last_sync_delta_ms = delta_ms;
  _state.last_slew_threshold_ms = round3(s.MIN_SLEW_DELTA_SEC * 1000.0);
  // The model keeps its own PELK-UTC difference; the sample's UTC time is not used here.
  _state.anchor_pelk_epoch = current_pelk;
  _state.anchor_utc_epoch = current_utc;
  _state.anchor_mono = now_mono;
  Json trigger = json_or_null(_state.last_sync_trigger);
  if (std::fabs(delta) <= s.MIN_SLEW_DELTA_SEC) {
    clear_slew_unlocked();
    _state.deadband_offset_sec = delta;  // not corrected, but still known
    json_log("api_sync_delta_within_deadband", "INFO",
             {{"sync_trigger", trigger},
              {"trigger_offset_ms", delta_ms},
              {"threshold_applied_ms", *_state.last_slew_threshold_ms},
              {"source_authority", kSourceAuthority},
              {"local_role", kLocalRole}});
    return;
  }
  double duration = std::max(std::fabs(delta) / std::max(s.MAX_SLEW_RATE, 0.000001), 1.0);
  _state.deadband_offset_sec = 0.0;  // the slew carries the whole offset
  _state.slew_total_sec = delta;
  _state.slew_start_mono = now_mono;
  _state.slew_end_mono = now_mono + duration;
  _state.slew_rate = delta / duration;
  json_log("controlled_slew_started", "INFO",
           {{"sync_trigger", trigger},
            {"trigger_offset_ms", delta_ms},
            {"slew_target_ms", delta_ms},
            {"threshold_applied_ms", *_state.last_slew_threshold_ms},
            {"slew_duration_sec", round3(duration)},
            {"source_authority", kSourceAuthority},
            {"local_role", kLocalRole}});
}

}  // namespace

SampleTimes read_sample_times(const Json& sample) {
  if (!sample.is_object()) throw SyncFailure("NotAnObject", "upstream sample is not a JSON object");
  auto pelk_member = sample.find("pelk_time");
  if (pelk_member == sample.end()) throw SyncFailure("MissingTime", "sample member pelk_time is missing");
  double pelk = read_time_text(*pelk_member, "pelk_time");
  auto utc_member = sample.find("utc_time");
  bool utc_given = utc_member != sample.end() && !is_falsy(*utc_member);
  double utc = utc_given ? read_time_text(*utc_member, "utc_time") : pelk;
  return {pelk, utc};
}

void install_live_anchor_unlocked(const Json& data, double now_mono) {
  SampleTimes live = read_sample_times(data);
  std::optional<double> age = cache_age_sec_unlocked();
  bool reanchor = !_state.anchor_pelk_epoch || !_state.anchor_mono || !_state.last_ok ||
                  (age && *age > holdover_threshold_sec_unlocked(now_mono));
  if (reanchor) {
    reanchor_unlocked(live, now_mono, age);
  } else {
    measure_and_correct_unlocked(live, now_mono);
  }
  _state.cache = data;
  _state.last_live_pelk_epoch = live.pelk;
  _state.last_live_utc_epoch = live.utc;
}

}  // namespace pelkd
