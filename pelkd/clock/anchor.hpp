// Applies one fresh upstream sample to the clock model: a step (re-anchor) when the
// model has no anchor or the daemon has been in holdover, otherwise a measurement
// whose offset is dropped inside the deadband or removed by a bounded linear slew.
#pragma once

#include "pelkd/core/json.hpp"

namespace pelkd {

// The sample's PELK and UTC epochs; throws SyncFailure ("InvalidTimestamp" among others)
// when either cannot be read or lies outside what checked_sample_epoch accepts.
struct SampleTimes {
  double pelk;
  double utc;
};
SampleTimes read_sample_times(const Json& sample);

// Called with _lock held, after last_sync_trigger is set and before last_ok moves.
// Throws SyncFailure before changing anything when the sample's times cannot be read
// or lie outside what checked_sample_epoch accepts.
void install_live_anchor_unlocked(const Json& data, double now_mono);

}  // namespace pelkd
