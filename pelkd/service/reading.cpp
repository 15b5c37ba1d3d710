/*
 * Takes the state lock only when the published clock shows an ended slew, then fetches the
 * published state again.
 */
#include "pelkd/service/reading.hpp"

#include "pelkd/model/clock_model.hpp"

namespace pelkd {

const PublishedState& settled_published_state(double now_mono) {
  if (slew_ended(published_state().state.clock, now_mono)) {
    StateLock hold;
    finalize_ended_slew(_state.clock, now_mono);
  }
  return published_state();
}

}  // namespace pelkd
