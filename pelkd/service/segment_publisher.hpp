// The segment publisher: a thread that rewrites the shared segment after each
// publication of the state and at least once a second (the heartbeat readers
// check), from published copies only, so it never holds the state lock.
#pragma once

#include <optional>

#include "pelkd/service/segment.hpp"

namespace pelkd {

// One segment write's values: the latest published copy at the clocks read once.
SegmentInputs current_segment_inputs();

// Starts the thread when SEGMENT_PATH is set; a segment that cannot be created
// costs one "segment_unavailable" WARN line, never the daemon.
void start_segment_publisher();

// Whether the segment is being written: absent when SEGMENT_PATH is empty (none is
// wanted), false until it has been created and for good when it could not be.
std::optional<bool> segment_published();

}  // namespace pelkd
