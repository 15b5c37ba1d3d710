#include "pelkd/clock/anchor.hpp"

#include <algorithm>
#include <cmath>

#include "pelkd/clock/serve_floor_file.hpp"
#include "pelkd/core/clock_seam.hpp"
#include "pelkd/core/json_text.hpp"
#include "pelkd/core/settings.hpp"
#include "pelkd/core/sync_failure.hpp"
#include "pelkd/core/timestamps.hpp"
#include "pelkd/model/daemon_mode.hpp"
#include "pelkd/model/trusted_time.hpp"

namespace pelkd {
namespace {

inline constexpr const char* kGuardReason = "guarded_recovery_after_holdover";

void start_guard_after_holdover(double now_mono, std::optional<double> age, const Settings& s) REQUIRES(_lock) {
  if (!age || *age <= s.CONTRACT_HOLDOVER_SOFT_SEC) return;
  _state.sync.rejoin_guard_until_mono = now_mono + s.CONTRACT_REJOIN_GUARD_SEC;
  _state.sync.rejoin_guard_reason = kGuardReason;
  _state.sync.last_recovery_holdover_age_sec = round3(*age);
}

// The model as a measurement sees it: the sample itself when the model has no time,
// and never below the serve floor (keeping the model's PELK-UTC difference).
ModelEpochs measured_model(const ClockModel& model, double now_mono, const SampleTimes& live) {
  ModelEpochs epochs = model_epochs(model, now_mono);
  double pelk = epochs.has_time() ? *epochs.pelk : live.pelk;
  double utc = epochs.has_time() ? *epochs.utc : live.utc;
  double shift = floor_above(model, pelk);
  return {pelk + shift, utc + shift};
}

LogEvent measure_and_correct(const SampleTimes& live, double now_mono, const std::string& trigger,
                             const Settings& s) REQUIRES(_lock) {
  ClockModel& model = _state.clock;
  finalize_ended_slew(model, now_mono);
  ModelEpochs epochs = measured_model(model, now_mono, live);
  // delta: sample minus model; positive when the model is behind the sample.
  double delta = live.pelk - *epochs.pelk;
  double delta_ms = round3(delta * 1000.0);
  double threshold_ms = round3(s.MIN_SLEW_DELTA_SEC * 1000.0);
  _state.sync.last_sync_delta_ms = delta_ms;
  _state.sync.last_slew_threshold_ms = threshold_ms;
  // The model keeps its own PELK-UTC difference; the sample's UTC time is not used here.
  double duration = measure(model, *epochs.pelk, *epochs.utc, now_mono, delta, s.MIN_SLEW_DELTA_SEC, s.MAX_SLEW_RATE);
  LogFields fields{{"sync_trigger", trigger}, {"trigger_offset_ms", delta_ms}};
  if (duration == 0.0) {
    fields.push_back({"threshold_applied_ms", threshold_ms});
  } else {
    fields.push_back({"slew_target_ms", delta_ms});
    fields.push_back({"threshold_applied_ms", threshold_ms});
    fields.push_back({"slew_duration_sec", round3(duration)});
  }
  fields.push_back({"source_authority", kSourceAuthority});
  fields.push_back({"local_role", kLocalRole});
  return {duration == 0.0 ? Event::kApiSyncDeltaWithinDeadband : Event::kControlledSlewStarted, "INFO",
          std::move(fields)};
}

// How far the boot clock may have run off the true time over a run of samples: what a
// disciplined clock may be slewed by.
inline constexpr double kBootClockRate = 500e-6;

// A sample below the trusted lower bound by deficit_sec joins the run of those before
// it when it agrees with the run's first (the deficits differ by no more than their
// latencies and the boot clock's rate over the run), else starts a run of its own.
// True once the run holds CORRECTION_MIN_SAMPLES over CORRECTION_MIN_SPAN_SEC: the
// upstream corrected its own time, and the same correction keeps arriving.
bool correction_confirmed(double deficit_sec, double latency_sec, double now_mono, const Settings& s)
    REQUIRES(_lock) {
  std::optional<CorrectionRun>& run = _state.sync.correction_run;
  if (run) {
    double span = now_mono - run->first_mono;
    double difference = std::fabs(deficit_sec - run->deficit_sec);
    if (span >= 0.0 && difference <= latency_sec + run->latency_sec + kBootClockRate * span) {
      ++run->samples;
      run->spread_sec = std::max(run->spread_sec, difference);
      return run->samples >= s.CORRECTION_MIN_SAMPLES && span >= s.CORRECTION_MIN_SPAN_SEC;
    }
  }
  run = CorrectionRun{1, now_mono, deficit_sec, latency_sec, 0.0};
  return false;
}

// The sample's times, judged against the trusted time rather than the wall clock alone:
// nothing below what the daemon already knew (unless it is the upstream's confirmed
// correction, then in `correction`), nothing slow in place of a better model. A sample
// refused as below the bound is counted in the run that may confirm a correction.
SampleTimes check_against_trusted_time(const Json& sample, const Instant& now, const ReplyFacts& reply,
                                       const Settings& s, std::optional<CorrectionRun>& correction)
    REQUIRES(_lock) {
  std::optional<double> reference;
  if (!reply.time_vouched_by_certificate) reference = trusted_reference_epoch(_state, now);
  SampleTimes live = read_sample_times(sample, reference, s.MAX_SAMPLE_SKEW_SEC);
  live.pelk += reply.age_sec;
  live.utc += reply.age_sec;
  double latency_ms = reply.latency_ms.value_or(0.0);
  // deficit: the trusted lower bound minus the sample's UTC time; positive when the sample lies below it.
  double deficit_sec = trusted_lower_bound(_state, now.boot_sec) - live.utc;
  double tolerance_sec = (latency_ms + reply.inherited_ms) / 1000.0;
  if (deficit_sec <= tolerance_sec) {
    _state.sync.correction_run.reset();
  } else if (correction_confirmed(deficit_sec, tolerance_sec, now.boot_sec, s)) {
    correction = _state.sync.correction_run;
  } else {
    // Until the run ends either way, the daemon's own time may be off by the deficit.
    const CorrectionRun& run = *_state.sync.correction_run;
    _state.sync.correction_allowance_ms = round3(std::max(deficit_sec, run.deficit_sec + run.spread_sec) * 1000.0);
    throw SyncFailure(FailureKind::kBelowTrustedBound, "sample utc_time lies below the trusted lower bound on the time");
  }
  if (_state.clock.has_anchor() && latency_ms > s.CONTRACT_MAX_API_LATENCY_MS &&
      model_uncertainty_ms(_state, now, s) < latency_ms) {
    throw SyncFailure(FailureKind::kSlowReply, "reply slower than the latency limit; the model's uncertainty is smaller");
  }
  return live;
}

// The "upstream_correction_accepted" line: the step to the sample from what is served
// (sample minus served, positive when the step is forward) and the run that confirmed it.
LogEvent correction_line(const CorrectionRun& run, const SampleTimes& live, double now_mono) REQUIRES(_lock) {
  double step_ms = round3((live.pelk - *measured_model(_state.clock, now_mono, live).pelk) * 1000.0);
  return {Event::kUpstreamCorrectionAccepted, "WARN",
          {{"step_ms", step_ms},
           {"samples", run.samples},
           {"span_sec", round3(now_mono - run.first_mono)},
           {"spread_ms", round3(run.spread_sec * 1000.0)},
           {"source_authority", kSourceAuthority},
           {"local_role", kLocalRole}}};
}

}  // namespace

std::optional<LogEvent> install_live_anchor(const Json& sample, const Instant& now, const std::string& trigger,
                                            const ReplyFacts& reply) {
  const Settings& s = settings();
  std::optional<CorrectionRun> correction;
  SampleTimes live = check_against_trusted_time(sample, now, reply, s, correction);
  _state.sync.last_sync_trigger = trigger;
  std::optional<double> age = cache_age_sec(_state, now);
  bool reanchor_needed = !_state.clock.has_anchor() || !_state.sync.last_ok ||
                         (age && *age > holdover_threshold_sec(_state, now, s)) || correction;
  std::optional<LogEvent> line;
  if (correction) line = correction_line(*correction, live, now.boot_sec);
  if (reanchor_needed) {
    bool first_anchor = !_state.clock.has_anchor();
    reanchor(_state.clock, live.pelk, live.utc, now.boot_sec);
    restart_kept_floor(live.pelk);
    // A start of this boot with no time of its own never serves below what a killed daemon served.
    if (first_anchor) raise_to_floor_kept_before_start(_state.clock);
    start_guard_after_holdover(now.boot_sec, age, s);
  } else {
    line = measure_and_correct(live, now.boot_sec, trigger, s);
  }
  _state.sync.cache = sample;
  _state.sync.last_live_pelk_epoch = live.pelk;
  _state.sync.last_live_utc_epoch = live.utc;
  _state.sync.anchor_latency_ms = reply.latency_ms ? std::optional<double>(round3(*reply.latency_ms)) : std::nullopt;
  _state.sync.downtime_allowance_ms = 0.0;
  _state.sync.downtime_unvouched = false;
  _state.sync.correction_run.reset();
  _state.sync.correction_allowance_ms = correction ? round3(correction->spread_sec * 1000.0) : 0.0;
  _state.sync.anchor_inherited_ms = round3(reply.inherited_ms);
  _state.sync.source_not_live = false;
  _state.sync.source_live_until_mono =
      reply.source_valid_for_sec ? std::optional<double>(now.boot_sec + *reply.source_valid_for_sec) : std::nullopt;
  return line;
}

void record_source_not_live() { _state.sync.source_not_live = true; }

void mark_last_good_sync(const Instant& now) {
  _state.sync.last_ok = WallStamp::at(now.wall_us);
  _state.sync.last_ok_mono = now.boot_sec;
  _state.sync.last_ok_mono_from_wall = false;
}

void record_reply_timing(double latency_ms, const std::string& receive_time) {
  _state.sync.last_api_latency_ms = latency_ms;
  _state.sync.last_api_receive_time = receive_time;
}

// Changes nothing. The end is exclusive: a guard until 500.0 no longer runs at 500.0.
bool rejoin_guard_runs(const SyncRecord& sync, double now_mono) {
  return sync.rejoin_guard_until_mono && now_mono < *sync.rejoin_guard_until_mono;
}

// Clears the deadline and reason together, but keeps last_recovery_holdover_age_sec as a record of
// the last long holdover.
bool rejoin_guard_active(double now_mono) {
  if (!_state.sync.rejoin_guard_until_mono) return false;
  if (rejoin_guard_runs(_state.sync, now_mono)) return true;
  _state.sync.rejoin_guard_until_mono.reset();
  _state.sync.rejoin_guard_reason.reset();
  return false;
}

}  // namespace pelkd
