// The cache file: carries the last accepted sample, the last live times, the
// contract sequence and a few status values across restarts, so that a restarted
// daemon has a time to serve at once. Boot-clock readings are written with the boot
// id, and used only by a start within the same boot.
#pragma once

#include <string>

#include "pelkd/clock/daemon_state.hpp"

#include "pelkd/core/json.hpp"

namespace pelkd {

inline constexpr const char* kCacheSchema = "pelkd_v2_test";
// How a failed write of the cache file or of its sequence mark is reported (with
// the event Event::kCacheSaveFailed).
inline constexpr const char* kCacheSaveErrorPrefix = "cache_save_error: ";

// The document, copied from the state: the 14 members every version reads, then
// the boot id, boot-clock readings and anchor latency that bridge a same-boot restart.
Json build_cache_snapshot() REQUIRES(_lock);

// Asks the cache-file writer for a write of the state as it is now and waits until
// that write has ended, synced. Never fails outward: a failure sets last_error to
// "cache_save_error: ..." (see cache_writer.hpp). Called without _lock held.
void save_cache() EXCLUDES(_lock);

// Shows a load error of the cache file or its sequence mark in last_error
// ("cache_load_error: ...") and logs "cache_load_failed". Takes _lock.
void report_cache_load_failure(const std::string& error) EXCLUDES(_lock);

// Reads the file once at start and seeds the model from it. Never fails outward:
// a failure sets last_error to "cache_load_error: ...".
void load_cache();

// Applies a parsed cache document (or a bare upstream sample) to the model and
// state; without a sample only the contract sequence is restored (through the
// contract ledger, which owns it). Called with _lock
// held; throws std::exception on an unusable document.
void seed_from_payload(const Json& payload) REQUIRES(_lock);

}  // namespace pelkd
