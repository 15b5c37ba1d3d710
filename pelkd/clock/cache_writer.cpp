#include "pelkd/clock/cache_writer.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "pelkd/clock/cache_file.hpp"
#include "pelkd/clock/daemon_state.hpp"
#include "pelkd/clock/save_failures.hpp"
#include "pelkd/core/files.hpp"
#include "pelkd/core/json_text.hpp"
#include "pelkd/core/settings.hpp"
#include "pelkd/core/signal_free_thread.hpp"

namespace pelkd {
namespace {

inline constexpr std::chrono::milliseconds kUnwaitedWriteSpacing{100};

// The live writer: set by its constructor, before anything asks for a write, and
// cleared by its destructor, after the askers have stopped.
std::atomic<CacheWriter*> live_writer{nullptr};

CacheWriter& writer() { return *live_writer.load(); }

}  // namespace

CacheWriter::CacheWriter()
    : failures_(kCacheSaveErrorPrefix, Event::kCacheSaveFailed), thread_(start_signal_free_thread([this] { run(); })) {
  live_writer.store(this);
}

CacheWriter::~CacheWriter() {
  {
    MutexHold hold(mutex_);
    ending_ = true;
  }
  requested_.notify_one();
  thread_.join();
  live_writer.store(nullptr);
}

void CacheWriter::request(CacheWriteDone done) {
  if (!done && snapshot_due_) return;  // the snapshot still to come covers this change
  snapshot_due_ = true;
  MutexHold hold(mutex_);
  // The writer needs waking only when it waits for a first request, or waits out
  // the spacing and this request is waited for; otherwise it will see this one
  // anyway. A wake-up for every contract cost two system calls and a thread switch.
  bool wake = last_ticket_ == last_attempted_ || done;
  ++last_ticket_;
  if (done) waiting_.emplace_back(last_ticket_, std::move(done));
  if (wake) requested_.notify_one();
}

void CacheWriter::wait_idle() {
  MutexHold hold(mutex_);
  while (last_ended_ < last_ticket_) write_ended_.wait(mutex_);
}

bool CacheWriter::wait_for_request() {
  MutexHold hold(mutex_);
  while (last_ticket_ == last_attempted_) {
    if (ending_) return false;
    requested_.wait(mutex_);
  }
  // A write that nobody waits for (the one after contracts) starts at most every
  // kUnwaitedWriteSpacing: the sequence mark keeps the contracts' numbers, and on a
  // virtual disk each write's two syncs cost about 2 ms of processor time
  // (measured: back-to-back writes took a fifth of the daemon's time at full load).
  auto spacing_end = last_write_start_ + kUnwaitedWriteSpacing;
  while (waiting_.empty() && !ending_ && requested_.wait_until(mutex_, spacing_end) == std::cv_status::no_timeout) {
  }
  return true;
}

void CacheWriter::run() {
  while (wait_for_request()) {
    last_write_start_ = std::chrono::steady_clock::now();
    Json snapshot;
    std::string path;
    std::uint64_t covered = 0;
    {
      StateLock hold(StateLock::kNoPublish);
      snapshot_due_ = false;
      snapshot = build_cache_snapshot();
      path = settings().CACHE_FILE;
      MutexHold hold_queue(mutex_);
      covered = last_ticket_;
    }
    bool written = write(path, snapshot);
    std::deque<std::pair<std::uint64_t, CacheWriteDone>> ended;
    {
      MutexHold hold(mutex_);
      last_attempted_ = covered;
      while (!waiting_.empty() && waiting_.front().first <= covered) {
        ended.push_back(std::move(waiting_.front()));
        waiting_.pop_front();
      }
    }
    for (auto& [ticket, done] : ended) done(written);
    MutexHold hold(mutex_);
    last_ended_ = covered;
    write_ended_.notify_all();
  }
}

bool CacheWriter::write(const std::string& path, const Json& snapshot) {
  try {
    // Synced: after a power loss the file holds this document or the one before,
    // never an empty or partial one. No contract waits for it (the sequence mark
    // covers their numbers), so the syncs cost no reply any time.
    replace_file(path, dump_file_form(snapshot), Durability::kSynced);
    failures_.succeeded();
    return true;
  } catch (const std::exception& e) {
    failures_.failed(e.what());
    return false;
  }
}

void request_cache_write(CacheWriteDone done) { writer().request(std::move(done)); }

void wait_for_cache_writes() { writer().wait_idle(); }

}  // namespace pelkd
