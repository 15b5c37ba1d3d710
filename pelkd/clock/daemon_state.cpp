#include "pelkd/clock/daemon_state.hpp"

#include <atomic>
#include <cstring>
#include <memory>

#include "pelkd/core/publication_watch.hpp"
#include "pelkd/core/settings.hpp"

namespace pelkd {

Mutex _lock;
DaemonState _state = initial_state();

namespace {

// The latest copy: replaced under both locks, read under publication_lock only, by
// a reader that sees a new generation. publication_lock is never held while waiting.
Mutex publication_lock;
std::shared_ptr<const PublishedState> latest_copy GUARDED_BY(publication_lock) =
    std::make_shared<const PublishedState>();
// Atomic so that a reader tells a new copy without taking publication_lock (the hot path).
std::atomic<std::uint64_t> latest_generation{0};

}  // namespace

void publish_state() {
  auto copy = std::make_shared<const PublishedState>(PublishedState{latest_generation.load() + 1, _state});
  MutexHold hold(publication_lock);
  latest_copy = std::move(copy);
  latest_generation.store(latest_copy->generation, std::memory_order_release);
  note_publication();
}

const PublishedState& published_state() {
  thread_local std::shared_ptr<const PublishedState> held;
  if (!held || held->generation != latest_generation.load(std::memory_order_acquire)) {
    MutexHold hold(publication_lock);
    held = latest_copy;
  }
  return *held;
}

DaemonState initial_state() {
  DaemonState s;
  s.poll.backoff = settings().ACTIVE_REFRESH_SEC;
  return s;
}

void record_load_error(const std::string& text) {
  _state.error.last_error = text;
  _state.error.last_error_from_load = true;
}

void record_poll_error(const std::string& text) {
  _state.error.poll_error = text;
  // poll_error is already stored by now, so the failure is not lost while the load error stays on
  // show.
  if (_state.error.last_error_from_load) return;
  _state.error.last_error = text;
  _state.error.save_error_prefix = nullptr;
}

void record_save_error(const char* prefix, const std::string& message) {
  _state.error.last_error = prefix + message;
  _state.error.last_error_from_load = false;
  _state.error.save_error_prefix = prefix;
}

void clear_save_error(const char* prefix) {
  const char* shown = _state.error.save_error_prefix;
  // The prefix identifies the file: a good write of one file leaves another file's save error
  // standing.
  if (shown == nullptr || std::strcmp(shown, prefix) != 0) return;
  _state.error.last_error = _state.error.poll_error;
  _state.error.save_error_prefix = nullptr;
}

void restore_error(const std::optional<std::string>& text) { _state.error.last_error = text; }

void clear_error_after_good_sync() {
  _state.error = ErrorRecord{};
}

}  // namespace pelkd
