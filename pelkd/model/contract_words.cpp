/*
 * Turns a verdict's mode or reason into its text by using the enum value as an index into a
 * constant table, so each table must keep the order of its enum.
 */
#include "pelkd/model/contract_words.hpp"

namespace pelkd {
namespace {

constexpr const char* kContractModeTexts[kContractModeCount] = {"LIVE",    "HOLDOVER", "REJOIN",
                                                                "WARMING", "DEGRADED", "FAIL_CLOSED"};

constexpr const char* kReasonTexts[kReasonCount] = {
    "warming_no_cache",
    "quota_exhausted",
    "api_unreachable_holdover_expired",
    "latency_exceeded_policy",
    "fresh_api_sync",
    "holdover_soft_limit_exceeded_within_hard_policy",
    "api_unreachable_holdover_within_soft_policy",
    "guarded_recovery_after_stale_holdover",
    "controlled_rejoin_slew_active",
    "controlled_rejoin_stable",
    "state_degraded",
    "reboot_bridged_by_unsynchronised_wall_clock",
};

// These only tie the last enumerator to the count. The order of the texts, and that none is left
// out, has to be kept by hand when a value is added.
static_assert(static_cast<int>(ContractMode::kFailClosed) + 1 == kContractModeCount, "one text per mode");
static_assert(static_cast<int>(Reason::kRebootUnvouched) + 1 == kReasonCount, "one text per reason");

}  // namespace

const char* contract_mode_text(ContractMode mode) { return kContractModeTexts[static_cast<int>(mode)]; }

const char* reason_text(Reason reason) { return kReasonTexts[static_cast<int>(reason)]; }

}  // namespace pelkd
