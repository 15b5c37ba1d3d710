/*
 * Serves wall time, boot-clock time, the boot id and the kernel's clock status, each from a pinned
 * test value if one is set and otherwise from the host. The two clocks check an atomic flag, while
 * the other two copy an optional under a mutex. Clock reads also bump per-thread tallies once that
 * thread has started counting.
 */
#include "pelkd/core/clock_seam.hpp"

#include <sys/timex.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <fstream>

#include "pelkd/core/mutex.hpp"

namespace pelkd {
namespace {

// A pinned value is stored with a flag beside it, so that reading stays lock-free.
std::atomic<bool> wall_pinned{false};
std::atomic<std::int64_t> wall_pinned_us{0};
std::atomic<bool> mono_pinned{false};
std::atomic<double> mono_pinned_sec{0.0};
Mutex boot_id_lock;
std::optional<std::string> boot_id_pinned GUARDED_BY(boot_id_lock);
Mutex kernel_status_lock;
std::optional<KernelClockStatus> kernel_status_pinned GUARDED_BY(kernel_status_lock);

// Per thread, so that a test counts its own request and not the writer threads'.
thread_local bool counting_reads = false;
thread_local ClockReads reads_counted;

constexpr const char* kBootIdPath = "/proc/sys/kernel/random/boot_id";

}  // namespace

std::int64_t wall_now_us() {
  // Counted before the pin is checked, so pinned readings count too.
  if (counting_reads) ++reads_counted.wall;
  if (wall_pinned.load(std::memory_order_acquire)) return wall_pinned_us.load();
  auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  return now.time_since_epoch().count();
}

double mono_now() {
  if (counting_reads) ++reads_counted.boot;
  if (mono_pinned.load(std::memory_order_acquire)) return mono_pinned_sec.load();
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Braced initialisers run left to right: the boot clock is read first, then the wall clock.
Instant read_instant() { return {mono_now(), wall_now_us()}; }

void start_counting_clock_reads() {
  counting_reads = true;
  reads_counted = {};
}

ClockReads counted_clock_reads() { return reads_counted; }

std::string boot_id() {
  {
    MutexHold hold(boot_id_lock);
    if (boot_id_pinned) return *boot_id_pinned;
  }
  // Read once: it changes only with a reboot, and every cache-file write names it.
  static const std::string host_boot_id = [] {
    // If the file cannot be read, id stays empty, and that empty text is kept until the process
    // ends.
    std::ifstream file(kBootIdPath);
    std::string id;
    std::getline(file, id);
    return id;
  }();
  return host_boot_id;
}

KernelClockStatus kernel_clock_status() {
  {
    MutexHold hold(kernel_status_lock);
    if (kernel_status_pinned) return *kernel_status_pinned;
  }
  timex reading{};
  reading.modes = 0;
  // Success returns a clock state, possibly TIME_ERROR, so only -1 means failure.
  if (::adjtimex(&reading) == -1) return {};
  // maxerror is in microseconds: 2500 becomes 2.5 ms.
  return {(reading.status & STA_UNSYNC) == 0, static_cast<double>(reading.maxerror) / 1000.0};
}

void set_test_kernel_clock_status(std::optional<KernelClockStatus> value) {
  MutexHold hold(kernel_status_lock);
  kernel_status_pinned = value;
}

void set_test_boot_id(std::optional<std::string> value) {
  MutexHold hold(boot_id_lock);
  boot_id_pinned = std::move(value);
}

void set_test_wall_us(std::optional<std::int64_t> value) {
  // Stored before the flag's release store, so a reader whose acquire load sees a new pin also
  // sees its value.
  if (value) wall_pinned_us.store(*value);
  wall_pinned.store(value.has_value(), std::memory_order_release);
}

void set_test_mono(std::optional<double> value) {
  if (value) mono_pinned_sec.store(*value);
  mono_pinned.store(value.has_value(), std::memory_order_release);
}

}  // namespace pelkd
