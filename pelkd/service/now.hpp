// The time endpoint: the latest upstream sample with its times replaced by the
// model's current times (held at or above the serve floor) and the daemon's view
// of how good they are.
#pragma once

#include <string>

#include "pelkd/core/json.hpp"
#include "pelkd/service/reply.hpp"

namespace pelkd {

// The reply's source: the sample's own source (or "unknown") joined with "|daemon_" and the mode.
std::string joined_source(const Json& sample, const std::string& daemon_mode);

// GET /now.
void now(ReplyWriter& reply);

}  // namespace pelkd
