// The events of the structured log, as a type: code names a value, and the text a
// line's "event" member shows comes from the one table (log_events.cpp).
#pragma once

namespace pelkd {

enum class Event {
  kDaemonStart,                   // the listener is bound and the daemon serves
  kDaemonStop,                    // a stop signal ended the daemon
  kReloadNotSupported,            // SIGHUP: settings are read at start only
  kSettingsWarning,               // a setting was refused or corrected at start
  kApiSyncSuccess,                // a poll installed a sample
  kApiSyncFailure,                // a poll failed (an HTTP status or a request failure)
  kApiSyncSkippedMissingKey,      // no poll: there is no key
  kApiSyncSkippedQuotaExhausted,  // no poll: the quota is used up
  kUsageQuotaExhausted,           // the quota ran out: no poll until the month ends
  kApiSyncDeltaWithinDeadband,    // a measured offset left inside the deadband
  kControlledSlewStarted,         // a measured offset removed by a slew
  kModeTransition,                // the contract's mode or reason changed
  kContractServed,                // one contract
  kDaemonModeChanged,             // the daemon's mode changed
  kCacheLoadFailed,               // the cache file could not be read at start
  kUsageLoadFailed,               // the usage file could not be read at start
  kCacheSaveFailed,               // a streak of failed cache-file writes began
  kUsageSaveFailed,               // a streak of failed usage-file writes began
  kFetchHelperLockdown,           // what the fetch helper could lock itself into
  kConnectionPressure,            // an episode of descriptor or connection pressure
  kWallClockBehind,               // the wall clock lies below the trusted lower bound
  kClockDisagreement,             // the wall clock ran ahead of the boot clock
  kSegmentUnavailable,            // the shared segment cannot be published
  kSegmentAvailable,              // the shared segment is published after it could not be
  kSegmentReplaced,               // someone else removed, replaced or shrank the segment file
  kSegmentHandoffUnavailable,     // the socket that hands readers the segment's memory cannot be made
  kServeFloorUnavailable,         // the serve floor's file cannot be kept: a crash may serve lower
  kUpstreamCorrectionAccepted,    // samples below the trusted bound, agreeing, taken as a step
};
inline constexpr int kEventCount = 28;

// "daemon_start", "api_sync_success", ...: the line's "event" member.
const char* event_text(Event event);

}  // namespace pelkd
