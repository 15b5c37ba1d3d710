/*
 * Turns a handful of facts about the served time into a verdict, its expiry and an error bound.
 * decide_contract picks the mode, reason and validity length; contract_validity then turns that
 * length into an end time tied to the last good sync. rejoin_state_for and uncertainty_ms_for give
 * further values for the same document. Results depend on the arguments alone, so callers may run
 * these with or without a lock.
 */
#include "pelkd/model/verdict.hpp"

#include <algorithm>

#include "pelkd/core/json_text.hpp"

namespace pelkd {
namespace {

// An unknown latency passes, and so does one exactly at the limit.
bool latency_within_policy(std::optional<double> latency_ms, const Settings& s) {
  return !latency_ms || *latency_ms <= s.CONTRACT_MAX_API_LATENCY_MS;
}

}  // namespace

ContractMode contract_mode_for(DaemonMode mode) {
  switch (mode) {
    case DaemonMode::kLive: return ContractMode::kLive;
    case DaemonMode::kHoldover: return ContractMode::kHoldover;
    case DaemonMode::kSlewing: return ContractMode::kRejoin;
    case DaemonMode::kWarming: return ContractMode::kWarming;
  }
  // Reached only by a value outside the enumerators; with no default in the switch, a compiler can
  // warn when a new mode is left out.
  return ContractMode::kDegraded;
}

ContractVerdict decide_contract(const ContractInputs& in, const Settings& s) {
  const auto& age = in.age_sec;
  auto holdover_window = [&] {
    // The window shrinks as the hard limit nears: with a live window of 60 s and a hard limit of
    // 3600 s, an age of 3580 s leaves 20 s. An unknown age counts as 0.
    return std::max(0.0, std::min(s.CONTRACT_LIVE_VALID_SEC, s.CONTRACT_HOLDOVER_HARD_SEC - age.value_or(0.0)));
  };
  // A verdict taken from a site daemon holds no longer than the site's own.
  double live_window =
      std::clamp(in.source_valid_for_sec.value_or(s.CONTRACT_LIVE_VALID_SEC), 0.0, s.CONTRACT_LIVE_VALID_SEC);
  if (!in.has_time) return {ContractMode::kWarming, false, kHealthRed, Reason::kWarmingNoCache, 0.0};
  if (in.quota_exhausted) return {ContractMode::kFailClosed, false, kHealthRed, Reason::kQuotaExhausted, 0.0};
  // Stands before the mode rows, so an age past the hard limit fails closed in any mode.
  if (age && *age > s.CONTRACT_HOLDOVER_HARD_SEC) {
    return {ContractMode::kFailClosed, false, kHealthRed, Reason::kHoldoverExpired, 0.0};
  }
  if (in.state_save_failed || in.sequence_exhausted) {
    return {ContractMode::kDegraded, false, kHealthRed, Reason::kStateDegraded, 0.0};
  }
  if (in.downtime_unvouched) return {ContractMode::kDegraded, false, kHealthRed, Reason::kRebootUnvouched, 0.0};
  bool live = in.mode == ContractMode::kLive;
  if (live && !latency_within_policy(in.api_latency_ms, s)) {
    return {ContractMode::kDegraded, false, kHealthRed, Reason::kLatencyExceeded, 0.0};
  }
  if (live) return {ContractMode::kLive, true, kHealthGreen, Reason::kFreshSync, live_window};
  if (in.mode == ContractMode::kHoldover) {
    if (age && *age > s.CONTRACT_HOLDOVER_SOFT_SEC) {
      return {ContractMode::kDegraded, true, kHealthYellow, Reason::kHoldoverSoftExceeded, holdover_window()};
    }
    return {ContractMode::kHoldover, true, kHealthYellow, Reason::kHoldoverWithinSoft, holdover_window()};
  }
  if (in.mode == ContractMode::kRejoin) {
    // The guard is named before a running slew, so with both active the reason is
    // kGuardedRecovery.
    Reason reason = in.guard_active               ? Reason::kGuardedRecovery
                    : in.slew_remaining_sec > 0.0 ? Reason::kRejoinSlewActive
                                                  : Reason::kRejoinStable;
    return {ContractMode::kRejoin, true, kHealthYellow, reason, live_window};
  }
  // What is left, such as warming with a time already present, keeps its mode but is not safe to
  // consume.
  return {in.mode, false, kHealthRed, Reason::kStateDegraded, 0.0};
}

ContractValidity contract_validity(const ContractVerdict& verdict, double serve_epoch,
                                   std::optional<double> last_sync_epoch, const Settings& s) {
  if (verdict.valid_for_sec <= 0.0) return {serve_epoch, kBasisZeroValidity};
  double serve_window_end = serve_epoch + verdict.valid_for_sec;
  // Never past the serve window: last_ok lies ahead of the serve time after the wall clock went back.
  auto within_sync_window = [&](double window_sec, const char* basis) -> ContractValidity {
    // With a sync at 1000, a serve at 1050 and windows of 60 s, validity ends at 1060, not 1110.
    // With the serve at 900 it ends at 960.
    return {std::min(serve_window_end, *last_sync_epoch + window_sec), basis};
  };
  if (last_sync_epoch) {
    switch (verdict.mode) {
      case ContractMode::kLive: return within_sync_window(s.CONTRACT_LIVE_VALID_SEC, kBasisLiveSync);
      case ContractMode::kRejoin: return within_sync_window(s.CONTRACT_LIVE_VALID_SEC, kBasisRejoinWindow);
      case ContractMode::kHoldover:
      case ContractMode::kDegraded: return within_sync_window(s.CONTRACT_HOLDOVER_HARD_SEC, kBasisHoldoverWindow);
      case ContractMode::kWarming:
      case ContractMode::kFailClosed: break;
    }
  }
  return {serve_window_end, kBasisServeWindow};
}

const char* rejoin_state_for(ContractMode mode, bool guard_active, const char* guard_reason,
                             double slew_remaining_sec) {
  if (mode != ContractMode::kRejoin) return kRejoinStateNone;
  if (guard_active) return guard_reason && *guard_reason ? guard_reason : kRejoinStateGuarded;
  return slew_remaining_sec > 0.0 ? kRejoinStateSlewing : kRejoinStateStable;
}

double latency_bound_ms(std::optional<double> api_latency_ms) { return std::max(1.0, api_latency_ms.value_or(0.0)); }

double uncertainty_ms_for(std::optional<double> api_latency_ms, std::optional<double> age_sec,
                          double uncorrected_offset_ms, const Settings& s) {
  double latency_component = latency_bound_ms(api_latency_ms);
  // The age is in seconds and the rate per hour: 7200 s at 5 ms per hour adds 10 ms, so a latency
  // of 40 ms and an offset of 2.5 ms give 52.5 ms.
  double age_component = age_sec.value_or(0.0) / 3600.0 * s.RC5_UNCERTAINTY_GROWTH_RATE_MS_PER_HOUR;
  return round3(latency_component + age_component + uncorrected_offset_ms);
}

}  // namespace pelkd
