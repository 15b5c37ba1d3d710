// The cache-file writer: one thread writes the newest state to the cache file, so
// that all the changes waiting at one moment cost one write (the newest state
// wins, one write in flight). A change asks for a write under _lock; the writer's
// next snapshot, taken under _lock after that, covers it. A change that nobody
// waits for, made while an asked-for snapshot is still to be taken, is covered by
// that snapshot and asks for nothing more. The file never goes back
// to an older state: snapshots are taken, and written, by this one thread in turn,
// and each write is synced (data, rename, folder) before the next begins. A write
// that nobody waits for comes at most every 100 ms.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "pelkd/clock/daemon_state.hpp"
#include "pelkd/clock/save_failures.hpp"
#include "pelkd/core/json.hpp"
#include "pelkd/core/mutex.hpp"

namespace pelkd {

// Told how the write that covered a change ended: written is false when it failed,
// and the file then may not hold the change. Called on the writer thread, once,
// for the changes of one write in the order they were asked for. It may take _lock
// briefly; it must not wait for another write.
using CacheWriteDone = std::function<void(bool written)>;

// The writer itself. Its owner (the daemon, or a test's fixture) builds it before
// anything asks for a write and destroys it after: the functions below act on the
// one that is alive, and there is at most one at a time. Its thread starts with it,
// never under _lock.
class CacheWriter {
 public:
  CacheWriter();
  // Ends the writes asked for so far, then stops the writer thread and joins it.
  ~CacheWriter() EXCLUDES(_lock);
  CacheWriter(const CacheWriter&) = delete;
  CacheWriter& operator=(const CacheWriter&) = delete;

  void request(CacheWriteDone done) REQUIRES(_lock);
  void wait_idle() EXCLUDES(_lock);

 private:
  void run() EXCLUDES(_lock);
  // Waits for a request and, unless one is waited for, for the spacing; false at the end.
  bool wait_for_request() EXCLUDES(_lock);
  bool write(const std::string& path, const Json& snapshot);

  // Taken inside _lock (request, and the writer reading the last ticket), never the other way round.
  Mutex mutex_;
  std::condition_variable_any requested_;    // waited on with mutex_
  std::condition_variable_any write_ended_;  // waited on with mutex_
  // Set by a request, cleared when the writer takes its snapshot: a request without
  // a callback then needs neither mutex_ nor a ticket (one contract after another).
  bool snapshot_due_ GUARDED_BY(_lock) = false;
  bool ending_ GUARDED_BY(mutex_) = false;  // the destructor runs: the thread returns once idle
  std::uint64_t last_ticket_ GUARDED_BY(mutex_) = 0;     // the last change asked for
  std::uint64_t last_attempted_ GUARDED_BY(mutex_) = 0;  // the last change a finished write covered
  std::uint64_t last_ended_ GUARDED_BY(mutex_) = 0;      // the same, once that write's callbacks have run
  std::deque<std::pair<std::uint64_t, CacheWriteDone>> waiting_ GUARDED_BY(mutex_);  // in ticket order
  std::chrono::steady_clock::time_point last_write_start_;  // the writer thread's own
  SaveFailures failures_;                                   // atomic inside; takes _lock itself
  std::thread thread_;  // last: started by the constructor, once the members it reads are set
};

// Asks for a write of the state as it is now; done, unless empty, is called once
// that write has ended.
void request_cache_write(CacheWriteDone done) REQUIRES(_lock);

// Waits until every write asked for so far has ended. For tests, which change the
// state without the lock once the daemon's own threads are quiet.
void wait_for_cache_writes() EXCLUDES(_lock);

}  // namespace pelkd
