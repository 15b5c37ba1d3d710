#include "pelkd/model/verdict.hpp"

#include <algorithm>
#include <cstring>

#include "pelkd/core/json_text.hpp"

namespace pelkd {
namespace {

bool same(const char* a, const char* b) { return a == b || std::strcmp(a, b) == 0; }

bool latency_within_policy(std::optional<double> latency_ms, const Settings& s) {
  return !latency_ms || *latency_ms <= s.CONTRACT_MAX_API_LATENCY_MS;
}

}  // namespace

const char* contract_mode_for(DaemonMode mode) {
  switch (mode) {
    case DaemonMode::kLive: return kContractLive;
    case DaemonMode::kHoldover: return kContractHoldover;
    case DaemonMode::kSlewing: return kContractRejoin;
    case DaemonMode::kWarming: return kContractWarming;
  }
  return kContractDegraded;
}

ContractVerdict decide_contract(const ContractInputs& in, const Settings& s) {
  const auto& age = in.age_sec;
  auto holdover_window = [&] {
    return std::max(0.0, std::min(s.CONTRACT_LIVE_VALID_SEC, s.CONTRACT_HOLDOVER_HARD_SEC - age.value_or(0.0)));
  };
  if (!in.has_time) return {kContractWarming, false, kHealthRed, kReasonWarmingNoCache, 0.0};
  if (in.quota_exhausted) return {kContractFailClosed, false, kHealthRed, kReasonQuotaExhausted, 0.0};
  if (age && *age > s.CONTRACT_HOLDOVER_HARD_SEC) {
    return {kContractFailClosed, false, kHealthRed, kReasonHoldoverExpired, 0.0};
  }
  if (in.state_save_failed || in.sequence_exhausted) {
    return {kContractDegraded, false, kHealthRed, kReasonStateDegraded, 0.0};
  }
  if (in.downtime_unvouched) return {kContractDegraded, false, kHealthRed, kReasonRebootUnvouched, 0.0};
  bool live = same(in.mode, kContractLive);
  if (live && !latency_within_policy(in.api_latency_ms, s)) {
    return {kContractDegraded, false, kHealthRed, kReasonLatencyExceeded, 0.0};
  }
  if (live) return {kContractLive, true, kHealthGreen, kReasonFreshSync, s.CONTRACT_LIVE_VALID_SEC};
  if (same(in.mode, kContractHoldover)) {
    if (age && *age > s.CONTRACT_HOLDOVER_SOFT_SEC) {
      return {kContractDegraded, true, kHealthYellow, kReasonHoldoverSoftExceeded, holdover_window()};
    }
    return {kContractHoldover, true, kHealthYellow, kReasonHoldoverWithinSoft, holdover_window()};
  }
  if (same(in.mode, kContractRejoin)) {
    const char* reason = in.guard_active               ? kReasonGuardedRecovery
                         : in.slew_remaining_sec > 0.0 ? kReasonRejoinSlewActive
                                                       : kReasonRejoinStable;
    return {kContractRejoin, true, kHealthYellow, reason, s.CONTRACT_LIVE_VALID_SEC};
  }
  return {in.mode, false, kHealthRed, kReasonStateDegraded, 0.0};
}

ContractValidity contract_validity(const ContractVerdict& verdict, double serve_epoch,
                                   std::optional<double> last_sync_epoch, const Settings& s) {
  if (verdict.valid_for_sec <= 0.0) return {serve_epoch, kBasisZeroValidity};
  if (last_sync_epoch) {
    if (same(verdict.mode, kContractLive)) {
      // Never past the serve window: last_ok lies ahead of the serve time after the wall clock went back.
      return {std::min(*last_sync_epoch + s.CONTRACT_LIVE_VALID_SEC, serve_epoch + verdict.valid_for_sec),
              kBasisLiveSync};
    }
    if (same(verdict.mode, kContractRejoin)) {
      return {std::min(serve_epoch + verdict.valid_for_sec, *last_sync_epoch + s.CONTRACT_LIVE_VALID_SEC),
              kBasisRejoinWindow};
    }
    if (same(verdict.mode, kContractHoldover) || same(verdict.mode, kContractDegraded)) {
      return {std::min(serve_epoch + verdict.valid_for_sec, *last_sync_epoch + s.CONTRACT_HOLDOVER_HARD_SEC),
              kBasisHoldoverWindow};
    }
  }
  return {serve_epoch + verdict.valid_for_sec, kBasisServeWindow};
}

const char* rejoin_state_for(const char* mode, bool guard_active, const char* guard_reason,
                             double slew_remaining_sec) {
  if (!same(mode, kContractRejoin)) return kRejoinStateNone;
  if (guard_active) return guard_reason && *guard_reason ? guard_reason : kRejoinStateGuarded;
  return slew_remaining_sec > 0.0 ? kRejoinStateSlewing : kRejoinStateStable;
}

double latency_bound_ms(std::optional<double> api_latency_ms) { return std::max(1.0, api_latency_ms.value_or(0.0)); }

double uncertainty_ms_for(std::optional<double> api_latency_ms, std::optional<double> age_sec,
                          double uncorrected_offset_ms, const Settings& s) {
  double latency_component = latency_bound_ms(api_latency_ms);
  double age_component = age_sec.value_or(0.0) / 3600.0 * s.RC5_UNCERTAINTY_GROWTH_RATE_MS_PER_HOUR;
  return round3(latency_component + age_component + uncorrected_offset_ms);
}

}  // namespace pelkd
