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
  double wall_epoch = 0.0;
  {
    StateLock hold(StateLock::kNoPublish);
    double now_mono = mono_now();
    wall_epoch = static_cast<double>(wall_now_us()) / 1e6;
    behind_sec = wall_clock_behind_sec(_state, now_mono, wall_epoch);
    bound = trusted_lower_bound(_state, now_mono);
    disagreement_sec = clock_disagreement_sec(_state, now_mono, wall_epoch);
  }
  if (behind_sec && !wall_behind_) {
    json_log("wall_clock_behind", "WARN",
             {{"wall_clock", iso_from_epoch_saturated(wall_epoch)},
              {"trusted_lower_bound", iso_from_epoch_saturated(bound)},
              {"behind_sec", round3(*behind_sec)}});
  }
  wall_behind_ = behind_sec.has_value();
  bool began = disagreement_sec > 0.0 && !disagreeing_;
  if (began) {
    json_log("clock_disagreement", "WARN",
             {{"disagreement_sec", round3(disagreement_sec)},
              {"wall_clock", iso_from_epoch_saturated(wall_epoch)},
              {"action", "poll_now"}});
  }
  disagreeing_ = disagreement_sec > 0.0;
  return began;
}

}  // namespace pelkd
