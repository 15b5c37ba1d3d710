// /time for daemons downstream (PELK_SITE_SOURCE): this daemon's model time in the
// upstream's reply form, with its own bound and verdict in one member object
// (site_verdict.hpp), so that a daemon pointed here inherits both. Reads a published
// copy of the state only: it is no client activity, wakes no poll and costs no
// upstream request.
#pragma once

#include <string>

#include "pelkd/clock/daemon_state.hpp"
#include "pelkd/service/reply.hpp"

namespace pelkd {

// Appends the /time document of `state` at now_mono and the wall clock's wall_epoch.
void render_site_time(std::string& out, const DaemonState& state, double now_mono, double wall_epoch);

// GET /time.
void site_time(ReplyWriter& reply) EXCLUDES(_lock);

}  // namespace pelkd
