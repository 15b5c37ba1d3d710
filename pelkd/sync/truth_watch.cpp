/*
 * Checks the host's wall clock against the shared clock state and reduces two lasting conditions
 * to one log line per episode. One clock reading serves both tests, and their results are copied
 * out under the state lock. Two member flags carry each condition over to the next check, so only
 * a change from clear to set logs.
 */
#include "pelkd/sync/truth_watch.hpp"

#include <optional>

#include "pelkd/core/clock_seam.hpp"
#include "pelkd/core/json_text.hpp"
#include "pelkd/core/log.hpp"
#include "pelkd/core/timestamps.hpp"
#include "pelkd/model/trusted_time.hpp"

namespace pelkd {

bool TruthWatch::check() {
  std::optional<double> behind_sec;
  double bound = 0.0;
  double disagreement_sec = 0.0;
  Instant now = read_instant();
  double wall_epoch = now.wall_epoch();
  {
    StateLock hold(StateLock::kNoPublish);
    behind_sec = wall_clock_behind_sec(_state, now);
    bound = trusted_lower_bound(_state, now.boot_sec);
    disagreement_sec = clock_disagreement_sec(_state, now);
  }
  if (behind_sec && !wall_behind_) {
    json_log(Event::kWallClockBehind, "WARN",
             {{"wall_clock", iso_from_epoch_saturated(wall_epoch)},
              {"trusted_lower_bound", iso_from_epoch_saturated(bound)},
              {"behind_sec", round3(*behind_sec)}});
  }
  wall_behind_ = behind_sec.has_value();
  // With a disagreement of 5.0 at two checks in a row, the first returns true and the second
  // false.
  bool began = disagreement_sec > 0.0 && !disagreeing_;
  if (began) {
    json_log(Event::kClockDisagreement, "WARN",
             {{"disagreement_sec", round3(disagreement_sec)},
              {"wall_clock", iso_from_epoch_saturated(wall_epoch)},
              {"action", "poll_now"}});
  }
  disagreeing_ = disagreement_sec > 0.0;
  return began;
}

}  // namespace pelkd
