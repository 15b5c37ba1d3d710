/*
 * Holds the live state and hands whole copies of it to readers. A writer holding _lock copies
 * _state and swaps the copy in under publication_lock. Each reading thread keeps the copy it last
 * took and compares generations to learn whether to fetch another.
 */
#include "pelkd/core/state.hpp"

#include <chrono>

#include "pelkd/core/publication_watch.hpp"
#include "pelkd/core/settings.hpp"

namespace pelkd {

// Runs during static initialization, so settings() must already work before main.
DaemonState _state = initial_state();
std::mutex _lock;
WakeEvent _wake_refresher;
std::atomic<bool> _shutdown{false};

namespace {

// The latest copy: replaced under both locks, read under publication_lock only, by
// a reader that sees a new generation. publication_lock is never held while waiting.
std::mutex publication_lock;
std::shared_ptr<const PublishedState> latest_copy = std::make_shared<const PublishedState>();
std::atomic<std::uint64_t> latest_generation{0};

}  // namespace

void publish_state_unlocked() {
  // Copied before publication_lock is taken, so readers do not wait for the copying; the caller's
  // _lock keeps two writers from taking the same generation.
  auto copy = std::make_shared<const PublishedState>(PublishedState{latest_generation.load() + 1, _state});
  std::lock_guard<std::mutex> hold(publication_lock);
  latest_copy = std::move(copy);
  latest_generation.store(latest_copy->generation, std::memory_order_release);
  note_publication();
}

const PublishedState& published_state() {
  thread_local std::shared_ptr<const PublishedState> held;
  // The first call in a thread finds held empty and fetches, even while the generation is still 0.
  if (!held || held->generation != latest_generation.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> hold(publication_lock);
    held = latest_copy;
  }
  return *held;
}

DaemonState initial_state() {
  DaemonState s;
  s.backoff = settings().ACTIVE_REFRESH_SEC;
  return s;
}

void record_load_error_unlocked(const std::string& text) {
  _state.last_error = text;
  _state.last_error_from_load = true;
}

void record_poll_error_unlocked(const std::string& text) {
  if (!_state.last_error_from_load) _state.last_error = text;
}

void WakeEvent::set() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    set_ = true;
  }
  changed_.notify_all();
}

void WakeEvent::clear() {
  std::lock_guard<std::mutex> hold(mutex_);
  set_ = false;
}

bool WakeEvent::is_set() {
  std::lock_guard<std::mutex> hold(mutex_);
  return set_;
}

bool WakeEvent::wait(double timeout_sec) {
  std::unique_lock<std::mutex> hold(mutex_);
  // Written this way round so that NaN, like zero or a negative wait, returns the flag at once.
  if (!(timeout_sec > 0)) return set_;
  // Very long waits are capped rather than overflowing the clock arithmetic.
  auto limit = std::chrono::duration<double>(std::min(timeout_sec, 1e9));
  changed_.wait_for(hold, std::chrono::duration_cast<std::chrono::nanoseconds>(limit), [this] { return set_; });
  return set_;
}

}  // namespace pelkd
