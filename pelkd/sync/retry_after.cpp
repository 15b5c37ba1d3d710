#include "pelkd/sync/retry_after.hpp"

#include <algorithm>
#include <limits>

#include "pelkd/core/http_date.hpp"

namespace pelkd {

std::optional<double> retry_after_delay_sec(std::string_view value, double now_epoch) {
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Digits only: a count too long for any integer type is simply very large.
    double seconds = 0.0;
    for (char c : value) seconds = seconds * 10.0 + (c - '0');
    return std::min(seconds, std::numeric_limits<double>::max());
  }
  auto date = parse_http_date(value);
  if (!date) return std::nullopt;
  return std::max(0.0, static_cast<double>(*date) - now_epoch);
}

RetryWait retry_wait(long status, const std::optional<std::string_view>& retry_after, double now_epoch,
                     const Settings& s) {
  if ((status != 429 && status != 503) || !retry_after) return {s.HOLDOVER_RETRY_SEC, false};
  auto delay = retry_after_delay_sec(*retry_after, now_epoch);
  if (!delay) return {s.HOLDOVER_RETRY_SEC, false};
  // The floor wins over a cap configured below it: never sooner than a plain failure.
  return {std::max(s.HOLDOVER_RETRY_SEC, std::min(*delay, s.MAX_RETRY_AFTER_SEC)), true};
}

}  // namespace pelkd
