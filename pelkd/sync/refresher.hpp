// The refresher: the background thread that keeps the daemon synchronised, and the
// client wake-up by which /now and /contract ask it to poll early.
#pragma once

#include <string>

namespace pelkd {

// The thread body; runs passes until _shutdown is set.
void refresher();

// Records the client hit at now_mono and, when the last good sync is absent or at
// least min(ACTIVE_REFRESH_SEC, CONTRACT_LIVE_VALID_SEC) old, sets the wake reason
// and wakes the refresher. Called with _lock held, first thing in /now and /contract.
void client_wake_up_unlocked(double now_mono, const char* reason);

}  // namespace pelkd
