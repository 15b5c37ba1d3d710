// The refresher: the background thread that keeps the daemon synchronised, and the
// client wake-up by which /now and /contract ask it to poll early.
#pragma once

#include <string>

#include "pelkd/clock/daemon_state.hpp"
#include "pelkd/core/clock_seam.hpp"
#include "pelkd/core/settings.hpp"
#include "pelkd/core/wake_event.hpp"

namespace pelkd {

// The thread body; runs passes until stopping is set. The owner sets _wake_refresher
// with it, so that a wait ends at once; a poll in flight is abandoned (its helper
// killed) within a tenth of a second, with no failure recorded.
void refresher(const WakeEvent& stopping) EXCLUDES(_lock);

// How far a wait strays from its interval at most, as a fraction: daemons started
// together drift apart instead of polling a shared upstream in step.
inline constexpr double kPollSpreadFraction = 0.1;

// interval_sec moved by spread (from -1 to 1) times kPollSpreadFraction of itself,
// never beyond the larger of itself and live_valid_sec (a good sync's live validity)
// and never below kPollFloorSec.
double spread_interval_sec(double interval_sec, double spread, double live_valid_sec);

// Records the client hit at now in the shared cell of `state` (the live _state
// or a published copy; no lock needed) and says whether the refresher must be woken:
// the last good sync is absent or at least min(ACTIVE_REFRESH_SEC,
// CONTRACT_LIVE_VALID_SEC) old.
bool record_client_hit(const Instant& now, const DaemonState& state, const Settings& s);

// Leaves the wake reason for the next poll and wakes the refresher.
void wake_refresher(const char* reason) REQUIRES(_lock);

// Both of the above on the live state, first thing in /contract.
void client_wake_up(const Instant& now, const char* reason, const Settings& s) REQUIRES(_lock);

}  // namespace pelkd
