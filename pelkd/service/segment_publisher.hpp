// The segment publisher: a thread that rewrites the shared segment after each
// publication of the state and at least once a second (the heartbeat readers
// check), from published copies only, so it never holds the state lock.
#pragma once

namespace pelkd {

// Starts the thread when SEGMENT_PATH is set; a segment that cannot be created
// costs one "segment_unavailable" WARN line, never the daemon.
void start_segment_publisher();

}  // namespace pelkd
