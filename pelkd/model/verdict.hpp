// The verdict: what the daemon tells applications about the time it serves. Pure
// functions of a small inputs record (no state, no lock, no clock): the contract's
// decision and validity tables (every consumer's verdict: the contract, the
// segment, the scrape), the uncertainty bound, and the one place each text of the
// verdict vocabulary is spelt (its modes and reasons in contract_words.hpp).
#pragma once

#include <optional>

#include "pelkd/core/settings.hpp"
#include "pelkd/model/contract_words.hpp"
#include "pelkd/model/daemon_mode.hpp"

namespace pelkd {

// Contract health.
inline constexpr const char* kHealthGreen = "green";
inline constexpr const char* kHealthYellow = "yellow";
inline constexpr const char* kHealthRed = "red";

// Bases of valid_until.
inline constexpr const char* kBasisZeroValidity = "local_serve_time_zero_validity";
inline constexpr const char* kBasisLiveSync = "last_good_sync_plus_contract_live_valid_sec";
inline constexpr const char* kBasisRejoinWindow = "min_local_serve_window_and_last_good_sync_live_valid_sec";
inline constexpr const char* kBasisHoldoverWindow = "local_serve_window_bounded_by_holdover_hard_limit";
inline constexpr const char* kBasisServeWindow = "local_serve_time_plus_valid_for";

// Rejoin states; an active guard reports its own reason text instead.
inline constexpr const char* kRejoinStateNone = "none";
inline constexpr const char* kRejoinStateSlewing = "slewing";
inline constexpr const char* kRejoinStateStable = "stable";
inline constexpr const char* kRejoinStateGuarded = "guarded_recovery";

// Daemon mode to contract mode: live LIVE, holdover HOLDOVER, slewing REJOIN,
// warming WARMING.
ContractMode contract_mode_for(DaemonMode mode);

// What the contract's verdict depends on, read at the serve instant.
struct ContractInputs {
  bool has_time = false;                  // the model has a time to serve
  ContractMode mode = ContractMode::kWarming;  // of the daemon mode, REJOIN while the guard is active
  std::optional<double> age_sec;          // wall-clock age of the last good sync; absent without one
  std::optional<double> api_latency_ms;   // last observed upstream latency
  bool quota_exhausted = false;
  bool guard_active = false;              // the rejoin guard runs at the serve instant
  double slew_remaining_sec = 0.0;        // monotonic seconds of slew left, 0.0 without one
  bool state_save_failed = false;         // no synced sequence mark covers this contract's number
  bool sequence_exhausted = false;        // the sequence cannot advance any more
  bool downtime_unvouched = false;        // a reboot bridged by a wall clock no time service vouched for
  // Seconds until a site daemon's verdict on the sample runs out; absent without a site.
  std::optional<double> source_valid_for_sec = std::nullopt;
};

struct ContractVerdict {
  ContractMode mode;
  bool safe_to_consume;
  const char* health;
  Reason reason;
  double valid_for_sec;  // from the serve instant; not a document member
};

// The decision table, first matching row wins: no time, exhausted quota, expired
// holdover, a state that cannot be kept (failed save, exhausted sequence), a reboot
// bridged by an unvouched wall clock, live but slow, live, holdover beyond and within
// the soft limit, rejoin, else degraded.
ContractVerdict decide_contract(const ContractInputs& in, const Settings& s);

struct ContractValidity {
  double valid_until_epoch;  // wall-clock epoch seconds
  const char* basis;
};

// valid_until of a verdict served at serve_epoch (wall clock), given the last
// good sync's epoch when there is one.
ContractValidity contract_validity(const ContractVerdict& verdict, double serve_epoch,
                                   std::optional<double> last_sync_epoch, const Settings& s);

// The rejoin state member: guard reason (or "guarded_recovery" when it has none)
// while the guard runs, else slewing or stable in REJOIN, else none.
const char* rejoin_state_for(ContractMode mode, bool guard_active, const char* guard_reason,
                             double slew_remaining_sec);

// The latency's part of the bound, ms: the latency, at least 1 ms.
double latency_bound_ms(std::optional<double> api_latency_ms);

// The uncertainty bound in ms, rounded to three decimals: the latency's part, plus
// the growth rate over the age of the last good sync, plus the offset the model
// knows of and has not corrected yet (never negative).
double uncertainty_ms_for(std::optional<double> api_latency_ms, std::optional<double> age_sec,
                          double uncorrected_offset_ms, const Settings& s);

}  // namespace pelkd
