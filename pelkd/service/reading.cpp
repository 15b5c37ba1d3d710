#include "pelkd/service/reading.hpp"

#include "pelkd/clock/model.hpp"

namespace pelkd {

const PublishedState& settled_published_state(double now_mono) {
  if (slew_ended(now_mono, published_state().state)) {
    StateLock hold;
    maybe_finalize_slew_unlocked(now_mono);
  }
  return published_state();
}

void prepare_reader_thread() { published_state(); }

}  // namespace pelkd
