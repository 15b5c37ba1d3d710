// The checks on an upstream sample: whether its times can be read and lie close
// enough to the trusted time for the daemon to compute with them. Nothing here
// changes the state; a refused sample throws before anything is installed.
#pragma once

#include <optional>

#include "pelkd/core/clock_seam.hpp"
#include "pelkd/core/json.hpp"

namespace pelkd {

// Refuses a time the daemon would compute with (a sample's time, a stored epoch):
// one the text forms cannot write (not finite, outside the years 1 to 9999) or one
// further than max_skew_sec (MAX_SAMPLE_SKEW_SEC) from reference_epoch (no such check
// without one). Throws std::out_of_range naming what, never quoting the value;
// returns epoch.
double checked_sample_epoch(double epoch, const char* what, std::optional<double> reference_epoch,
                            double max_skew_sec);

// The reference of a check without a state: the wall clock at now, or the build date
// while the wall clock lies below it.
double untrusted_reference_epoch(const Instant& now);

// The sample's PELK and UTC epochs; throws SyncFailure ("InvalidTimestamp" among others)
// when either cannot be read or lies outside what checked_sample_epoch accepts.
struct SampleTimes {
  double pelk;
  double utc;
};
SampleTimes read_sample_times(const Json& sample, std::optional<double> reference_epoch, double max_skew_sec);

}  // namespace pelkd
