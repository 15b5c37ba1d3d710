// The state as the endpoints that do not take _lock read it.
#pragma once

#include "pelkd/clock/daemon_state.hpp"

namespace pelkd {

// The latest published state, with a slew that has ended by now_mono first made part
// of the anchor (under _lock, once per slew), as a reader of the live state would
// find it. The reference stays valid until this thread calls again.
const PublishedState& settled_published_state(double now_mono) EXCLUDES(_lock);

}  // namespace pelkd
