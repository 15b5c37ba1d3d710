#include "pelkd/clock/cache_writer.hpp"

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

namespace pelkd {
namespace {

inline constexpr std::chrono::milliseconds kUnwaitedWriteSpacing{100};

class CacheWriter {
 public:
  // Called with _lock held.
  void request(CacheWriteDone done) {
    std::lock_guard<std::mutex> hold(mutex_);
    start_locked();
    // The writer needs waking only when it waits for a first request, or waits out
    // the spacing and this request is waited for; otherwise it will see this one
    // anyway. A wake-up for every contract cost two system calls and a thread switch.
    bool wake = last_ticket_ == last_attempted_ || done;
    ++last_ticket_;
    if (done) waiting_.emplace_back(last_ticket_, std::move(done));
    if (wake) requested_.notify_one();
  }

  void start() {
    std::lock_guard<std::mutex> hold(mutex_);
    start_locked();
  }

  void wait_idle() {
    std::unique_lock<std::mutex> hold(mutex_);
    write_ended_.wait(hold, [this] { return last_ended_ >= last_ticket_; });
  }

 private:
  void run() {
    for (;;) {
      {
        std::unique_lock<std::mutex> hold(mutex_);
        requested_.wait(hold, [this] { return last_ticket_ > last_attempted_; });
        // A write that nobody waits for (the one after contracts) starts at most every
        // kUnwaitedWriteSpacing: the sequence mark keeps the contracts' numbers, and on a
        // virtual disk each write's two syncs cost about 2 ms of processor time
        // (measured: back-to-back writes took a fifth of the daemon's time at full load).
        requested_.wait_until(hold, last_write_start_ + kUnwaitedWriteSpacing, [this] { return !waiting_.empty(); });
      }
      last_write_start_ = std::chrono::steady_clock::now();
      Json snapshot;
      std::string path;
      std::uint64_t covered = 0;
      {
        StateLock hold(StateLock::kNoPublish);
        snapshot = build_cache_snapshot();
        path = settings().CACHE_FILE;
        std::lock_guard<std::mutex> hold_queue(mutex_);
        covered = last_ticket_;
      }
      bool written = write(path, snapshot);
      std::deque<std::pair<std::uint64_t, CacheWriteDone>> ended;
      {
        std::lock_guard<std::mutex> hold(mutex_);
        last_attempted_ = covered;
        while (!waiting_.empty() && waiting_.front().first <= covered) {
          ended.push_back(std::move(waiting_.front()));
          waiting_.pop_front();
        }
      }
      for (auto& [ticket, done] : ended) done(written);
      std::lock_guard<std::mutex> hold(mutex_);
      last_ended_ = covered;
      write_ended_.notify_all();
    }
  }

  // Called with mutex_ held.
  void start_locked() {
    if (started_) return;
    started_ = true;
    std::thread([this] { run(); }).detach();
  }

  bool write(const std::string& path, const Json& snapshot) {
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

  // Taken inside _lock (request, and the writer reading the last ticket), never the other way round.
  std::mutex mutex_;
  std::condition_variable requested_;
  std::condition_variable write_ended_;
  bool started_ = false;
  std::uint64_t last_ticket_ = 0;     // the last change asked for
  std::uint64_t last_attempted_ = 0;  // the last change a finished write covered
  std::uint64_t last_ended_ = 0;      // the same, once that write's callbacks have run
  std::deque<std::pair<std::uint64_t, CacheWriteDone>> waiting_;  // in ticket order
  std::chrono::steady_clock::time_point last_write_start_;        // the writer thread's own
  SaveFailures failures_{kCacheSaveErrorPrefix, Event::kCacheSaveFailed};
};

// Never destroyed: the detached writer thread may be waiting on it when the process ends.
CacheWriter& writer() {
  static CacheWriter* const instance = new CacheWriter;
  return *instance;
}

}  // namespace

void request_cache_write(CacheWriteDone done) { writer().request(std::move(done)); }

void wait_for_cache_writes() { writer().wait_idle(); }

void start_cache_writer() { writer().start(); }

}  // namespace pelkd
