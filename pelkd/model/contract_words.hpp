// The words of the contract's verdict: its modes and its reasons, as types. Code
// compares the values; the texts that documents, metrics, logs and the shared
// segment show come from the one table of each (contract_words.cpp).
#pragma once

namespace pelkd {

// What an application may make of the time served.
enum class ContractMode {
  kLive,        // synced recently and within the latency policy: safe
  kHoldover,    // the upstream is unreachable, within the soft limit: safe, a wider bound
  kRejoin,      // back from holdover, the model slewing or guarded: safe
  kWarming,     // no time to serve yet: unsafe
  kDegraded,    // a time, but a policy or the state's upkeep fails: unsafe unless in holdover
  kFailClosed,  // quota used up or holdover beyond the hard limit: unsafe
};
inline constexpr int kContractModeCount = 6;

// "LIVE", "HOLDOVER", "REJOIN", "WARMING", "DEGRADED" or "FAIL_CLOSED".
const char* contract_mode_text(ContractMode mode);

// Why the verdict is what it is.
enum class Reason {
  kWarmingNoCache,         // no sample or no time yet
  kQuotaExhausted,         // the monthly request quota is used up
  kHoldoverExpired,        // the last good sync is older than the hard limit
  kLatencyExceeded,        // live, but the upstream answered slower than the policy
  kFreshSync,              // live
  kHoldoverSoftExceeded,   // holdover beyond the soft limit, within the hard one
  kHoldoverWithinSoft,     // holdover within the soft limit
  kGuardedRecovery,        // rejoining under the guard that follows a long holdover
  kRejoinSlewActive,       // rejoining while the model slews
  kRejoinStable,           // rejoining, the slew done
  kStateDegraded,          // the sequence cannot be kept (a failed save, an exhausted sequence)
  kRebootUnvouched,        // a reboot's downtime bridged by a wall clock no time service vouched for
};
inline constexpr int kReasonCount = 12;

const char* reason_text(Reason reason);

}  // namespace pelkd
