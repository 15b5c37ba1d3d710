// The monthly request quota: counts the upstream requests of the current UTC
// calendar month, classifies the count into quota levels, and keeps the count in
// the usage file so that a restart within the month goes on counting.
#pragma once

#include "pelkd/clock/daemon_state.hpp"
#include "pelkd/core/json.hpp"

namespace pelkd {

// last_error while the quota is exhausted, and the reason of a poll it refuses.
inline constexpr const char* kQuotaExhaustedError = "quota_exhausted";

// Starts a new period (count 0, "ok") when the month-start text differs from the stored one.
void maybe_roll_usage_period() REQUIRES(_lock);

// Sets quota_status and quota_exhausted from requests_used and REQUESTS_LIMIT.
void recompute_quota_status() REQUIRES(_lock);

// Counts one request: roll, add one, recompute.
void mark_request_used() REQUIRES(_lock);

// The usage-file record: period_start, requests_used, requests_limit, quota_status.
Json build_usage_snapshot() REQUIRES(_lock);

// Writes the usage file; a failure sets last_error to "usage_save_error: ..." and
// starts or continues a "usage_save_failed" streak. Takes _lock itself.
void save_usage() EXCLUDES(_lock);

// Restores the count at start; a failure sets last_error to "usage_load_error: ". Takes _lock itself.
void load_usage() EXCLUDES(_lock);

}  // namespace pelkd
