// The daemon's mutable state: one record per owner (the types are in
// pelkd/model/records.hpp), gathered in `_state` under one lock, `_lock`. Every
// write section ends by publishing an immutable copy (StateLock), which the hot
// endpoints read without the lock; the few values that change with every request
// live in shared cells that the copies share.
//
// Owners (the only code that writes a record's fields; everyone else reads):
//   clock       pelkd/model/clock_model.cpp, through anchor.cpp and cache_file.cpp
//   sync        pelkd/clock/anchor.cpp (a good sync, the warm start, the rejoin guard)
//   error       this module's record_*_error functions
//   quota       pelkd/sync/usage.cpp
//   poll        pelkd/sync/fetch.cpp (backoff, Retry-After) and pelkd/sync/refresher.cpp (wake-up,
//               client activity, next poll)
//   (the contract sequence is not here: pelkd/clock/contract_ledger.* owns it)
//   logged_transition  pelkd/service/contract.cpp
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "pelkd/core/mutex.hpp"
#include "pelkd/model/records.hpp"

namespace pelkd {

// A published copy of _state and its place in the order of publications.
struct PublishedState {
  std::uint64_t generation = 0;
  DaemonState state;
};

// Not re-entrant: nothing takes it while holding it (the cache file is written by
// its own thread, never inside a caller's hold).
extern Mutex _lock;
extern DaemonState _state GUARDED_BY(_lock);

// Publishes a copy of _state for the readers that do not take _lock.
void publish_state() REQUIRES(_lock);

// The latest published copy, without taking _lock and, while nothing new has been
// published, without writing any shared memory. The reference stays valid until
// this thread calls again.
const PublishedState& published_state();

// The one way to hold _lock. A write section publishes the state when it ends; a
// section that changes only shared cells (or nothing) says so and skips the copy.
class SCOPED_CAPABILITY StateLock {
 public:
  enum OnRelease { kPublish, kNoPublish };
  explicit StateLock(OnRelease on_release = kPublish) ACQUIRE(_lock) : publish_(on_release == kPublish) {
    _lock.lock();
  }
  ~StateLock() RELEASE() {
    if (!released_) unlock();
  }
  // Ends the hold before the scope does.
  void unlock() RELEASE() {
    if (publish_) publish_state();
    released_ = true;
    _lock.unlock();
  }
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

 private:
  bool publish_;
  bool released_ = false;
};

// Records a failed load of the cache or usage file in last_error.
void record_load_error(const std::string& text) REQUIRES(_lock);

// Records a failed or skipped poll in last_error, unless a load error is still shown.
void record_poll_error(const std::string& text) REQUIRES(_lock);

// Records a failed write of a state file in last_error: prefix (static storage) and message.
void record_save_error(const char* prefix, const std::string& message) REQUIRES(_lock);

// A good write of the file whose save errors start with `prefix` clears its error
// from last_error, which then shows the current poll failure, if any.
void clear_save_error(const char* prefix) REQUIRES(_lock);

// The failure text a warm start found in the cache file.
void restore_error(const std::optional<std::string>& text) REQUIRES(_lock);

// A good sync replaces whatever failed before.
void clear_error_after_good_sync() REQUIRES(_lock);

// The state a fresh process starts with (backoff from ACTIVE_REFRESH_SEC).
DaemonState initial_state();

}  // namespace pelkd
