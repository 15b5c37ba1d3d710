/*
 * Turns an Event into the text that a log line's "event" member shows, by using the enumerator's
 * value as an index into one constant table.
 */
#include "pelkd/core/log_events.hpp"

namespace pelkd {
namespace {

// Entries stand in the enumerators' order, since only the position links them: a text inserted or
// moved here alone would mislabel the events after it.
constexpr const char* kEventTexts[kEventCount] = {
    "daemon_start",
    "daemon_stop",
    "reload_not_supported",
    "settings_warning",
    "api_sync_success",
    "api_sync_failure",
    "api_sync_skipped_missing_key",
    "api_sync_skipped_quota_exhausted",
    "usage_quota_exhausted",
    "api_sync_delta_within_deadband",
    "controlled_slew_started",
    "mode_transition",
    "contract_served",
    "daemon_mode_changed",
    "cache_load_failed",
    "usage_load_failed",
    "cache_save_failed",
    "usage_save_failed",
    "fetch_helper_lockdown",
    "connection_pressure",
    "wall_clock_behind",
    "clock_disagreement",
    "segment_unavailable",
    "segment_available",
    "segment_replaced",
    "segment_handoff_unavailable",
    "serve_floor_unavailable",
    "upstream_correction_accepted",
};
// Ties the table's size to the last enumerator, so an event appended to the enum stops the build
// until this line and kEventCount follow.
static_assert(static_cast<int>(Event::kUpstreamCorrectionAccepted) + 1 == kEventCount, "one text per event");

}  // namespace

const char* event_text(Event event) { return kEventTexts[static_cast<int>(event)]; }

}  // namespace pelkd
