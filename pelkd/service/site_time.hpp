// /time for daemons downstream (PELK_SITE_SOURCE): this daemon's model time in the
// upstream's reply form, with its own bound and verdict in one member object
// (site_verdict.hpp), so that a daemon pointed here inherits both. Reads a published
// copy of the state only: it is no client activity, wakes no poll and costs no
// upstream request.
#pragma once

#include <string>

#include "pelkd/clock/daemon_state.hpp"
#include "pelkd/core/clock_seam.hpp"
#include "pelkd/core/settings.hpp"
#include "pelkd/service/reply.hpp"

namespace pelkd {

// Appends the /time document of `state` at now.
void render_site_time(std::string& out, const DaemonState& state, const Instant& now, const Settings& s);

// GET /time.
void site_time(ReplyWriter& reply) EXCLUDES(_lock);

}  // namespace pelkd
