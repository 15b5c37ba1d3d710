// The daemon's two clocks, read through one seam so that tests can pin them.
// Wall clock: UTC, integer microseconds since the epoch (timestamps, ages).
// Monotonic clock: seconds as a double (anchors, slews, client activity, guards).
#pragma once

#include <cstdint>
#include <optional>

namespace pelkd {

// UTC wall clock in whole microseconds since 1970-01-01T00:00:00Z.
std::int64_t wall_now_us();

// Host monotonic clock in seconds.
double mono_now();

// Tests pin either clock to a value; std::nullopt returns it to the host clock.
void set_test_wall_us(std::optional<std::int64_t> value);
void set_test_mono(std::optional<double> value);

}  // namespace pelkd
