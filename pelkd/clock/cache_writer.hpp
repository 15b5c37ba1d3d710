// The cache-file writer: one thread writes the newest state to the cache file, so
// that all the changes waiting at one moment cost one write (the newest state
// wins, one write in flight). A change asks for a write under _lock; the writer's
// next snapshot, taken under _lock after that, covers it. The file never goes back
// to an older state: snapshots are taken, and written, by this one thread in turn,
// and each write is synced (data, rename, folder) before the next begins. A write
// that nobody waits for comes at most every 100 ms.
#pragma once

#include <functional>

#include "pelkd/clock/daemon_state.hpp"

namespace pelkd {

// Told how the write that covered a change ended: written is false when it failed,
// and the file then may not hold the change. Called on the writer thread, once,
// for the changes of one write in the order they were asked for. It may take _lock
// briefly; it must not wait for another write.
using CacheWriteDone = std::function<void(bool written)>;

// Asks for a write of the state as it is now; done, unless empty, is called once
// that write has ended. Starts the writer thread on first use.
void request_cache_write(CacheWriteDone done) REQUIRES(_lock);

// Waits until every write asked for so far has ended. For tests, which change the
// state without the lock once the daemon's own threads are quiet.
void wait_for_cache_writes() EXCLUDES(_lock);

// Starts the writer thread now rather than at the first request: the daemon does
// so before its refresher loads a shared library, during which creating a thread
// would wait. Never takes _lock.
void start_cache_writer() EXCLUDES(_lock);

}  // namespace pelkd
