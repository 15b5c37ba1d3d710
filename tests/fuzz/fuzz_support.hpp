// Shared by the fuzz targets: a daemon reset to a known state for every input
// (default settings, files in a private folder, both clocks pinned, no log
// output), and the check that every route still answers afterwards.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "pelkd/clock/cache_writer.hpp"
#include "pelkd/clock/contract_ledger.hpp"
#include "pelkd/clock/daemon_state.hpp"
#include "pelkd/core/clock_seam.hpp"
#include "pelkd/core/log.hpp"
#include "pelkd/core/settings.hpp"
#include "pelkd/core/wake_event.hpp"
#include "pelkd/model/trusted_time.hpp"
#include "pelkd/service/contract.hpp"
#include "pelkd/service/health.hpp"
#include "pelkd/service/metrics.hpp"
#include "pelkd/service/now.hpp"
#include "pelkd/service/reply.hpp"

namespace pelkd::fuzz {

// 2026-01-01T00:00:00Z: the pinned wall clock, so seeds can hold times near it.
inline constexpr std::int64_t kWallUs = 1767225600LL * 1000000;
inline constexpr double kMono = 1000.0;

// A folder of this process's own for the files a target loads, in memory where the
// host has a tmpfs; removed at exit. Never freed, so it outlives the exit handler.
inline const std::string& work_dir() {
  static const std::string* const dir = [] {
    std::filesystem::path base = std::filesystem::is_directory("/dev/shm") ? std::filesystem::path("/dev/shm")
                                                                            : std::filesystem::temp_directory_path();
    auto* pattern = new std::string((base / "pelkd-fuzz-XXXXXX").string());
    if (::mkdtemp(pattern->data()) == nullptr) abort();
    std::atexit([] { std::filesystem::remove_all(work_dir()); });
    return pattern;
  }();
  return *dir;
}

// Default settings with both files in work_dir().
inline const Settings& fuzz_settings() {
  static const Settings record = [] {
    Settings s = load_settings([](const std::string&) { return std::nullopt; });
    s.CACHE_FILE = work_dir() + "/pelk_cache.json";
    s.USAGE_FILE = work_dir() + "/pelk_usage.json";
    return s;
  }();
  return record;
}

// The daemon's file writers for one input: their threads are joined when it ends,
// so none outlives the input (or the process).
struct DaemonPieces {
  // The sequence a start with no files left behind begins at: until a start sets
  // it, the ledger reserves nothing and a contract waiting for its cover never ends.
  DaemonPieces() {
    StateLock hold;
    restore_contract_sequence(0);
  }
  ContractLedger ledger;
  CacheWriter writer;
};

// Called at the start of every input; what it returns lives until the input ends.
[[nodiscard]] inline DaemonPieces reset_daemon() {
  settings() = fuzz_settings();
  {
    StateLock hold;
    _state = initial_state();
  }
  _wake_refresher.clear();
  set_test_wall_us(kWallUs);
  set_test_mono(kMono);
  // Built a month before the pinned wall clock, so that it is no wrong clock to the daemon.
  set_test_build_epoch(static_cast<double>(kWallUs) / 1e6 - 30 * 86400.0);
  // Lines are still built (redaction and all), just not written.
  set_log_sink([](const std::string&) {});
  return {};
}

// From here on every save fails at once, as on a missing folder, instead of
// writing: the save paths run, the fuzzer keeps its speed.
inline void send_saves_nowhere() {
  settings().CACHE_FILE = "/nonexistent-pelkd-fuzz/pelk_cache.json";
  settings().USAGE_FILE = "/nonexistent-pelkd-fuzz/pelk_usage.json";
}

inline void write_file(const std::string& path, const std::uint8_t* data, std::size_t size) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                 static_cast<std::streamsize>(size));
}

// Calls a route handler the way the listener does. A reply held back (a contract
// waits for the cache-file write that covers it) must be sent within a few seconds,
// from whichever thread finishes it; one that never is counts as a crash.
inline void call_handler(Handler handler) {
  class Capture : public ReplyWriter, public DeferredReply {
   public:
    std::string& body() override { return body_; }
    void set_content_type(const char*) override {}
    std::shared_ptr<DeferredReply> defer() override {
      deferred_ = true;
      return std::shared_ptr<DeferredReply>(std::shared_ptr<void>(), this);
    }
    void send() override {
      std::lock_guard<std::mutex> hold(mutex_);
      sent_ = true;
      sent_changed_.notify_all();
    }
    void send_rendered(std::function<void(std::string& body)> render) override {
      render(body_);
      send();
    }
    bool sent_in_time() {
      if (!deferred_) return true;
      std::unique_lock<std::mutex> hold(mutex_);
      return sent_changed_.wait_for(hold, std::chrono::seconds(10), [this] { return sent_; });
    }

   private:
    std::string body_;
    bool deferred_ = false;
    std::mutex mutex_;
    std::condition_variable sent_changed_;
    bool sent_ = false;
  } capture;
  handler(capture);
  if (!capture.sent_in_time()) abort();
}

// Every route. An exception escaping here is what the server turns into a 500, so
// the fuzzer reports it as a crash.
inline void call_every_route() {
  for (Handler handler : {&now, &contract, &health, &status, &metrics}) call_handler(handler);
}

}  // namespace pelkd::fuzz
