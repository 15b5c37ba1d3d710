#include "pelkd/service/segment_inputs.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>

#include "pelkd/clock/anchor.hpp"
#include "pelkd/clock/serve_floor_file.hpp"
#include "pelkd/model/clock_model.hpp"
#include "pelkd/model/daemon_mode.hpp"
#include "pelkd/model/trusted_time.hpp"
#include "pelkd/model/verdict.hpp"
#include "pelkd/service/contract.hpp"
#include "readers/pelk_time.h"

namespace pelkd {
namespace {

// The boot-clock reading at which the daemon's current microsecond began: its ages
// count whole microseconds from the last good sync's boot-clock reading, so the
// record's instants are laid from there, not from the part of a microsecond the write
// fell in (which would move them up to 999 ns past the daemon's own).
std::int64_t microsecond_start_boot_ns(const DaemonState& state, const Instant& now) {
  std::int64_t now_ns = seconds_to_ns(now.boot_sec);
  std::optional<std::int64_t> since_sync_ns = boot_ns_since_sync(state, now);
  if (!since_sync_ns) return now_ns;
  return now_ns - (*since_sync_ns % 1000 + 1000) % 1000;
}

// The first boot-clock reading at which the verdict no longer holds, which is what
// readers take the word for. The daemon reads the wall clock in whole microseconds,
// so a verdict that holds at valid_until holds through that microsecond: the word is
// the start of the next one, mapped onto the boot clock at this write.
std::int64_t valid_until_boot_ns(const ContractVerdict& verdict, const DaemonState& state, const Instant& now,
                                 const Settings& s) {
  double valid_until_epoch = contract_validity(verdict, now.wall_epoch(), last_good_sync_epoch(state), s).valid_until_epoch;
  std::int64_t held_us = std::max<std::int64_t>(std::llround(valid_until_epoch * 1e6) + 1 - now.wall_us, 0);
  return microsecond_start_boot_ns(state, now) + held_us * 1000;
}

// A non-negative quantity in whole units, rounded up and held within what readers accept.
std::int64_t ceil_within(double value, double limit) { return static_cast<std::int64_t>(std::ceil(std::clamp(value, 0.0, limit))); }

// The segment's codes, by the words' order in contract_words.hpp; the readers'
// tables (readers/pelk_time.h) give them the same texts. A reason's code is its
// place in that order plus one: the readers' code 0 is "unknown".
constexpr int kSegmentModeCodes[kContractModeCount] = {PELK_TIME_LIVE,    PELK_TIME_HOLDOVER, PELK_TIME_REJOIN,
                                                       PELK_TIME_WARMING, PELK_TIME_DEGRADED, PELK_TIME_FAIL_CLOSED};
static_assert(kReasonCount + 1 == PELK_TIME_REASON_COUNT, "one reader code per reason");

// The segment's readers are served the model's time from this update on: the floor
// rises to it, and what the floor holds above the model is kept in their bound.
double served_floor_hold_ms(const ClockModel& clock, double now_mono) {
  ModelEpochs model = model_epochs(clock, now_mono);
  if (!model.has_time()) return 0.0;
  ModelEpochs served = serve_at_floor(clock, model);
  return std::max(0.0, (*served.pelk - *model.pelk) * 1000.0);
}

}  // namespace

int segment_mode_code(ContractMode mode) { return kSegmentModeCodes[static_cast<int>(mode)]; }

int segment_reason_code(Reason reason) { return static_cast<int>(reason) + 1; }

SegmentInputs segment_inputs(const PublishedState& published, const Instant& now, const Settings& s) {
  const DaemonState& state = published.state;
  SegmentInputs r;
  r.heartbeat_boot_ns = seconds_to_ns(now.boot_sec);
  // Of the same instant: readers compare the two clocks' difference with theirs.
  r.heartbeat_wall_ns = now.wall_us * 1000;
  r.has_time = state.clock.anchor_pelk_epoch && state.clock.anchor_mono;
  if (r.has_time) {
    r.anchor_boot_ns = seconds_to_ns(*state.clock.anchor_mono);
    r.anchor_pelk_ns = seconds_to_ns(*state.clock.anchor_pelk_epoch);
    r.anchor_utc_ns = seconds_to_ns(state.clock.anchor_utc_epoch.value_or(*state.clock.anchor_pelk_epoch));
  }
  if (state.clock.slew_start_mono && state.clock.slew_end_mono && *state.clock.slew_end_mono > *state.clock.slew_start_mono) {
    r.slew_total_ns = seconds_to_ns(state.clock.slew_total_sec);
    r.slew_start_boot_ns = seconds_to_ns(*state.clock.slew_start_mono);
    r.slew_end_boot_ns = seconds_to_ns(*state.clock.slew_end_mono);
  }
  r.offset_ns = seconds_to_ns(state.clock.deadband_offset_sec);
  // The contract's bound less what readers add themselves (growth, offset and slew
  // still to apply): the anchor's latency, a bridged downtime, the clocks'
  // disagreement and the serve floor's hold over the model as of this update (the
  // hold only shrinks as the model runs on). Rounded up, so that the readers' bound
  // is never below the contract's.
  double base_ms = latency_bound_ms(anchor_latency_ms(state.sync)) + host_clock_error_ms(state, now) +
                   served_floor_hold_ms(state.clock, now.boot_sec);
  r.base_uncertainty_ns = ceil_within(base_ms * 1e6, 0x1p60);
  r.growth_ps_per_s = ceil_within(s.RC5_UNCERTAINTY_GROWTH_RATE_MS_PER_HOUR * 1e9 / 3600.0, 1e12);
  if (auto age = cache_age_sec(state, now)) r.sync_boot_ns = microsecond_start_boot_ns(state, now) - seconds_to_ns(*age);
  // Readers take a sync older than the word as too old; the daemon's ages are whole
  // microseconds, so to it a sync is too old only from the next microsecond on.
  r.hard_limit_ns = seconds_to_ns(s.CONTRACT_HOLDOVER_HARD_SEC) + 999;
  ContractVerdict verdict = contract_verdict_at(state, now, s);
  r.valid_until_boot_ns = valid_until_boot_ns(verdict, state, now, s);
  r.mode = segment_mode_code(verdict.mode);
  r.reason = segment_reason_code(verdict.reason);
  r.safe_to_consume = verdict.safe_to_consume;
  return r;
}

}  // namespace pelkd
