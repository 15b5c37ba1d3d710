// The one place that reads the daemon's state for the shared segment: a published
// copy in, the segment's plain record out.
#pragma once

#include "pelkd/clock/daemon_state.hpp"
#include "pelkd/core/clock_seam.hpp"
#include "pelkd/core/settings.hpp"
#include "pelkd/model/contract_words.hpp"
#include "pelkd/service/segment.hpp"

namespace pelkd {

// The segment's values at now from a published copy: the model's anchor and slew,
// the uncertainty terms and the verdict a contract served at that instant would
// give (except what depends on its cache-file write). Takes no lock, reads no clock.
SegmentInputs segment_inputs(const PublishedState& published, const Instant& now, const Settings& s);

// The segment's code of a contract mode or reason.
int segment_mode_code(ContractMode mode);
int segment_reason_code(Reason reason);

}  // namespace pelkd
