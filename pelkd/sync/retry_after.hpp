// The wait an upstream asks for with Retry-After on a 429 or 503 reply.
#pragma once

#include <optional>
#include <string_view>

#include "pelkd/core/settings.hpp"

namespace pelkd {

// Seconds from now_epoch (wall clock) that a Retry-After value asks for: a count
// of seconds, or an HTTP date (a date already past asks for 0). Absent for any
// other text (a negative count, a fraction, an unknown date form).
std::optional<double> retry_after_delay_sec(std::string_view value, double now_epoch);

struct RetryWait {
  double wait_sec;  // before the next poll
  bool requested;   // set by the upstream's Retry-After
};

// The wait before the next poll after a reply of `status`: the requested delay
// within [HOLDOVER_RETRY_SEC, MAX_RETRY_AFTER_SEC] for a 429 or 503 whose
// Retry-After reads; HOLDOVER_RETRY_SEC otherwise.
RetryWait retry_wait(long status, const std::optional<std::string_view>& retry_after, double now_epoch,
                     const Settings& s);

}  // namespace pelkd
