// One poll of the upstream time API: gated by the key and the quota, counted and
// saved before sending, timed on the monotonic clock, logged, and on success
// applied to the clock model and persisted. Runs on the refresher thread only.
#pragma once

#include <string>

namespace pelkd {

// Sync triggers: why a poll happens.
inline constexpr const char* kTriggerScheduled = "scheduled";
inline constexpr const char* kTriggerClientNow = "client_now";
inline constexpr const char* kTriggerClientContract = "client_contract";

// True exactly when a 200 reply was parsed and installed. Called without _lock;
// lets no failure escape.
bool fetch_once(const std::string& sync_trigger = kTriggerScheduled);

}  // namespace pelkd
