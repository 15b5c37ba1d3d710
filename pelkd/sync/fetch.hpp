// One poll of the upstream time API: gated by the key and the quota, counted and
// saved before sending, timed on the monotonic clock, logged, and on success
// applied to the clock model and persisted. Runs on the refresher thread only.
#pragma once

#include <string>

#include "pelkd/core/clock_seam.hpp"
#include "pelkd/core/wake_event.hpp"
#include "pelkd/sync/https_reply.hpp"

namespace pelkd {

// Sync triggers: why a poll happens.
inline constexpr const char* kTriggerScheduled = "scheduled";
inline constexpr const char* kTriggerClientNow = "client_now";
inline constexpr const char* kTriggerClientContract = "client_contract";

// True exactly when a 200 reply was parsed and installed. Called without _lock;
// lets no failure escape. Once stopping is set, the exchange ends and PollAbandoned
// is thrown: a stop records no failure.
bool fetch_once(const std::string& sync_trigger, const WakeEvent& stopping);

// The steps of a poll after the exchange: a status other than 200 fails, a 200
// body is parsed and installed, and the outcome is recorded, logged and saved as
// fetch_once does, at received (the reply's arrival). latency_ms: the exchange's
// duration on the boot clock.
// Called without _lock; lets no failure escape.
bool apply_reply(const std::string& sync_trigger, const HttpsReply& reply, double latency_ms,
                 const Instant& received);

}  // namespace pelkd
