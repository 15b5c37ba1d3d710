// The operator's view of the daemon: /health (finalises a finished slew first)
// and /status (changes nothing). Neither counts as client activity.
#pragma once

#include "pelkd/core/json.hpp"
#include "pelkd/service/reply.hpp"

namespace pelkd {

// HOLDOVER_RETRY_SEC in holdover, else the target live refresh interval. Called with _lock held.
double poll_interval_seconds_unlocked(const std::string& daemon_mode, double now_mono);

Json health_document_unlocked(double now_mono);
Json status_document_unlocked(double now_mono);

// GET /health and GET /status.
void health(ReplyWriter& reply);
void status(ReplyWriter& reply);

}  // namespace pelkd
