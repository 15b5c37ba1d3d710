// The refresher: the background thread that keeps the daemon synchronised, and the
// client wake-up by which /now and /contract ask it to poll early.
#pragma once

#include <string>

#include "pelkd/core/state.hpp"

namespace pelkd {

// The thread body; runs passes until _shutdown is set.
void refresher();

// Records the client hit at now_mono in the shared cell of `state` (the live _state
// or a published copy; no lock needed) and says whether the refresher must be woken:
// the last good sync is absent or at least min(ACTIVE_REFRESH_SEC,
// CONTRACT_LIVE_VALID_SEC) old.
bool record_client_hit(double now_mono, const DaemonState& state);

// Leaves the wake reason for the next poll and wakes the refresher. Called with _lock held.
void wake_refresher_unlocked(const char* reason);

// Both of the above on the live state. Called with _lock held, first thing in /contract.
void client_wake_up_unlocked(double now_mono, const char* reason);

}  // namespace pelkd
