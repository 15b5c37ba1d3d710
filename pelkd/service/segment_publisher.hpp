// The segment publisher: a thread that rewrites the shared segment after each
// publication of the state and at least once a second (the heartbeat readers
// check), from published copies only, so it never holds the state lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pelkd/core/wake_event.hpp"
#include "pelkd/service/segment.hpp"

namespace pelkd {

// One segment write's values: the latest published copy at the clocks read once.
SegmentInputs current_segment_inputs();

// How long the publisher waits after a write of `written` for the next one: the
// heartbeat, or less when the safe verdict it wrote runs out sooner, so that readers
// find its successor as it runs out rather than an expired record until the heartbeat.
double wait_after_write_sec(const SegmentInputs& written);

// What the publisher last found, for /health: "off" (SEGMENT_PATH empty),
// "published" or "unavailable" (not created yet, or it cannot be).
enum class SegmentStatus { kOff, kPublished, kUnavailable };
inline constexpr std::string_view kSegmentStatusTexts[] = {"off", "published", "unavailable"};
SegmentStatus segment_status();
std::string_view segment_status_text();

// The thread body, for the segment at path (SEGMENT_PATH, when set): publishes
// until stopping is set, and answers readers at the handoff socket on a thread
// of its own, which it joins before it returns; the owner also calls
// note_publication() at stop, so that the wait for the next publication ends at
// once. A segment that cannot be created costs a "segment_unavailable" WARN line
// (again only when the reason changes), never the daemon, and is tried again at
// every heartbeat; a segment file removed or replaced by someone else costs a
// "segment_replaced" WARN line and is published anew.
void publish_segment(const std::string& path, const WakeEvent& stopping);

// Whether the segment is being written, for /metrics: absent when SEGMENT_PATH is
// empty (none is wanted), false until it has been created and while it cannot be.
std::optional<bool> segment_published();

}  // namespace pelkd
