// The daemon's two clocks, read through one seam so that tests can pin them.
//
// Wall clock: UTC, integer microseconds since the epoch. It gives timestamp texts
// and places the last good sync in calendar time; it can be stepped either way.
//
// Monotonic clock ("mono" throughout the daemon): seconds as a double, read from
// CLOCK_BOOTTIME, which never steps and keeps counting while the host is suspended.
// Every elapsed time the daemon measures while it runs (the model's anchor and slew,
// client activity, the rejoin guard, upstream latency, the age of the last good sync)
// is a difference of two of its readings. The plain CLOCK_MONOTONIC, which stops
// during a suspend, is read nowhere, so a test expresses a suspend of N seconds by
// moving both pinned clocks forward by N, and a wall-clock step by moving the wall
// clock alone. (Timed waits still run on the C++ steady clock: they only schedule.)
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace pelkd {

// Both clocks read once, together: the one instant a request, a poll or a segment
// write computes with, so that its time, its bound and its verdict agree.
struct Instant {
  double boot_sec = 0.0;     // boot clock (CLOCK_BOOTTIME), seconds since the host booted
  std::int64_t wall_us = 0;  // wall clock, UTC microseconds since 1970-01-01T00:00:00Z
  double wall_epoch() const { return static_cast<double>(wall_us) / 1e6; }
};

// Reads each clock once.
Instant read_instant();

// UTC wall clock in whole microseconds since 1970-01-01T00:00:00Z.
std::int64_t wall_now_us();

// Suspend-proof monotonic clock (CLOCK_BOOTTIME) in seconds since the host booted.
double mono_now();

// The boot id (/proc/sys/kernel/random/boot_id, without its line feed): boot-clock
// readings compare only within one boot. Empty when it cannot be read.
std::string boot_id();

// What the kernel says of the wall clock (adjtimex with modes 0, which only reads).
struct KernelClockStatus {
  bool synchronised = false;  // no STA_UNSYNC: a time service vouches for the wall clock
  double max_error_ms = 0.0;  // maxerror: the kernel's own bound on the wall clock's error
};

// The kernel's status of the wall clock; unsynchronised when adjtimex fails.
KernelClockStatus kernel_clock_status();

// Tests pin either clock to a value; std::nullopt returns it to the host clock.
void set_test_wall_us(std::optional<std::int64_t> value);
void set_test_mono(std::optional<double> value);
// Tests name the boot they run in, so that a restart can look like a reboot.
void set_test_boot_id(std::optional<std::string> value);
// Tests say what the kernel reports of the wall clock; std::nullopt returns to adjtimex.
void set_test_kernel_clock_status(std::optional<KernelClockStatus> value);

// Tests count the readings of each clock made by the calling thread, from the
// start of counting; off unless a test starts it.
struct ClockReads {
  long long wall = 0;
  long long boot = 0;
};
void start_counting_clock_reads();
ClockReads counted_clock_reads();

}  // namespace pelkd
