// The daemon's one mutable record and its signalling objects. Every thread reads
// and writes _state only while holding _lock; a function whose name ends in
// _unlocked is called with _lock held and never takes it itself. Readers that
// must not wait for _lock (the hot endpoints) read a published copy instead:
// every write section ends by publishing (StateLock), and the few values that
// change with every request live in shared cells that the copies share.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "pelkd/core/json.hpp"

namespace pelkd {

// An optional number that every copy of the state shares with the live state: a
// reader holding an older published copy still sees, and may raise, the current
// value. restart() gives the live state a new cell and leaves older copies with
// the one they had, so that what they raise no longer counts. Absent is a NaN.
class SharedNumber {
 public:
  SharedNumber() : cell_(std::make_shared<std::atomic<double>>(kAbsent)) {}
  SharedNumber& operator=(std::optional<double> value) {
    cell_->store(value.value_or(kAbsent));
    return *this;
  }
  void reset() { cell_->store(kAbsent); }
  void restart(std::optional<double> value) { cell_ = std::make_shared<std::atomic<double>>(value.value_or(kAbsent)); }

  std::optional<double> get() const {
    double value = cell_->load();
    return value == value ? std::optional<double>(value) : std::nullopt;
  }
  bool has_value() const { return get().has_value(); }
  explicit operator bool() const { return has_value(); }
  double operator*() const { return *get(); }
  friend bool operator==(const SharedNumber& a, std::optional<double> b) { return a.get() == b; }

  // Raises the shared value to at least `value` and returns it; an absent value counts
  // as below everything. Const: the cell is shared, not part of the copy holding it.
  double raise_to(double value) const {
    double current = cell_->load();
    while (current != current || current < value) {
      if (cell_->compare_exchange_weak(current, value)) return value;
    }
    return current;
  }

 private:
  static constexpr double kAbsent = std::numeric_limits<double>::quiet_NaN();
  std::shared_ptr<std::atomic<double>> cell_;
};

// Epoch values are seconds since 1970 (PELK or UTC scale as named); "mono"
// values are readings of the suspend-proof monotonic clock (CLOCK_BOOTTIME, see
// clock_seam.hpp) in seconds and never reach a file.
struct DaemonState {
  std::optional<std::string> last_ok;     // last good sync, utcnow_iso form (wall clock)
  // The same instant on the monotonic clock, so that a wall-clock step cannot make
  // the last good sync look more recent; set with last_ok by a good sync and by a
  // warm start. Absent only while last_ok is (or in a state built by a test).
  std::optional<double> last_ok_mono;
  std::optional<std::string> last_error;  // latest failure text; absent after a good sync
  // last_error holds a file's load error: poll failures leave it in place until a
  // good sync replaces the state that did not load, so an operator gets to see it.
  bool last_error_from_load = false;
  double backoff = 0.0;                   // seconds before the next poll after a failure
  std::optional<Json> cache;              // the last accepted upstream sample
  std::optional<double> anchor_pelk_epoch;
  std::optional<double> anchor_utc_epoch;
  std::optional<double> anchor_mono;
  // Serve floor, PELK epoch. Raised by every /now and /contract, also by readers of a
  // published copy; a re-anchor restarts it, so a copy from before cannot raise it again.
  SharedNumber last_served_epoch;
  double slew_total_sec = 0.0;              // signed: positive when the model was behind
  std::optional<double> slew_start_mono;
  std::optional<double> slew_end_mono;
  double slew_rate = 0.0;                   // seconds of correction per monotonic second, signed
  // Sample minus model at anchor_mono, when the last measurement fell inside the
  // deadband and was left uncorrected; 0.0 after a re-anchor, a warm start or the
  // start of a slew (which carries its own offset). Positive when the model is behind.
  double deadband_offset_sec = 0.0;
  std::optional<double> last_live_pelk_epoch;
  std::optional<double> last_live_utc_epoch;
  SharedNumber last_client_hit_monotonic;  // monotonic; raised by every /now and /contract
  std::optional<std::string> usage_period_start;  // month-start form
  long long requests_used = 0;
  std::string quota_status = "ok";
  bool quota_exhausted = false;
  std::optional<double> last_api_latency_ms;
  std::optional<std::string> last_api_receive_time;
  std::optional<double> rejoin_guard_until_mono;
  std::optional<std::string> rejoin_guard_reason;
  std::optional<double> last_recovery_holdover_age_sec;
  std::optional<std::string> last_logged_contract_mode;
  std::optional<std::string> last_logged_contract_reason;
  // Absent until first written.
  std::optional<std::string> refresh_wake_reason;
  std::optional<std::string> last_sync_trigger;
  std::optional<double> last_sync_delta_ms;      // sample minus model, ms; positive when the model was behind
  std::optional<double> last_slew_threshold_ms;  // deadband applied at that measurement, ms
};

// An event: set wakes a waiter at once and stays set until cleared.
class WakeEvent {
 public:
  void set();
  void clear();
  bool is_set();
  // Returns when the event is set or timeout_sec has passed; true when set.
  bool wait(double timeout_sec);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool set_ = false;
};

// A published copy of _state and its place in the order of publications.
struct PublishedState {
  std::uint64_t generation = 0;
  DaemonState state;
};

extern DaemonState _state;
// Not re-entrant: nothing takes it while holding it (the cache file is written by
// its own thread, never inside a caller's hold).
extern std::mutex _lock;
extern WakeEvent _wake_refresher;
extern std::atomic<bool> _shutdown;

// Publishes a copy of _state for the readers that do not take _lock. Called with
// _lock held, at the end of every write section other than the per-request ones of
// /now and /contract (whose changes live in shared cells).
void publish_state_unlocked();

// The latest published copy, without taking _lock and, while nothing new has been
// published, without writing any shared memory. The reference stays valid until
// this thread calls again.
const PublishedState& published_state();

// Holds _lock for a write section and publishes the state before letting it go.
class StateLock {
 public:
  StateLock() : hold_(_lock) {}
  ~StateLock() { publish_state_unlocked(); }
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

 private:
  std::lock_guard<std::mutex> hold_;
};

// Records a failed load of the cache or usage file in last_error. Called with _lock held.
void record_load_error_unlocked(const std::string& text);

// Records a failed or skipped poll in last_error, unless a load error is still shown.
// Called with _lock held.
void record_poll_error_unlocked(const std::string& text);

// The state a fresh process starts with (backoff from ACTIVE_REFRESH_SEC).
DaemonState initial_state();

}  // namespace pelkd
