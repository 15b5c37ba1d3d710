// The daemon mode: how the state stands towards the upstream (warming, live,
// slewing, holdover), with the age of the last good sync and the client activity
// it depends on. Pure functions of a state (the live _state under _lock, or a
// published copy), one instant and the settings passed in.
#pragma once

#include <cstdint>
#include <optional>

#include "pelkd/core/clock_seam.hpp"
#include "pelkd/core/settings.hpp"
#include "pelkd/model/records.hpp"

namespace pelkd {

enum class DaemonMode { kWarming, kHoldover, kSlewing, kLive };

// "warming", "holdover", "slewing" or "live": the one place these texts are spelt.
const char* mode_text(DaemonMode mode);

// Age of the last good sync at now in seconds; absent when last_ok is absent, empty,
// unreadable or has no offset. It is the wall-clock time since last_ok, but never
// below what the boot clock has counted since last_ok_mono (so a wall clock stepped
// back cannot make the sync look fresher) and never negative (a last_ok in the wall
// clock's future is no fresher than one taken now). A suspend moves both clocks and
// so counts in full.
std::optional<double> cache_age_sec(const DaemonState& state, const Instant& now);

// Nanoseconds the boot clock has counted from last_ok_mono to now, each rounded to a
// whole nanosecond first so that a cut to microseconds falls on an exact difference;
// absent without last_ok_mono. cache_age_sec's boot-clock age is this cut short.
std::optional<std::int64_t> boot_ns_since_sync(const DaemonState& state, const Instant& now);

// A client counts as active up to and including IDLE_AFTER_SEC after its last request.
bool client_recently_active(const DaemonState& state, double now_mono, const Settings& s);

// ACTIVE_REFRESH_SEC while a client is active, else IDLE_REFRESH_SEC.
double target_live_refresh_sec(const DaemonState& state, double now_mono, const Settings& s);

// min(CONTRACT_LIVE_VALID_SEC, 1.5 x the target live refresh interval): a last good
// sync older than this puts the daemon in holdover and makes the next sample re-anchor.
double holdover_threshold_sec(const DaemonState& state, const Instant& now, const Settings& s);

// The interval between polls while they succeed: HOLDOVER_RETRY_SEC in holdover,
// else the target live refresh interval. The refresher waits this long after a
// good poll (and after a failed one in holdover); /health shows it.
double poll_interval_sec(const DaemonState& state, const Instant& now, const Settings& s);

// Seconds from now_mono (boot clock) until the site daemon's verdict on the anchored
// sample runs out, negative once it has; absent for a sample not from a site.
std::optional<double> source_validity_left_sec(const DaemonState& state, double now_mono);

// First matching test wins: warming, holdover (also once the site's verdict has run
// out), slewing, live.
DaemonMode daemon_mode(const DaemonState& state, const Instant& now, const Settings& s);

}  // namespace pelkd
