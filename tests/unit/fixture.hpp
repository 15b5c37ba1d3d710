// Shared fixture for unit tests: default settings, a fresh state, both clocks
// pinned through the seam, and log lines captured instead of written.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pelkd/clock/anchor.hpp"
#include "pelkd/clock/cache_file.hpp"
#include "pelkd/clock/cache_writer.hpp"
#include "pelkd/clock/contract_ledger.hpp"
#include "pelkd/clock/daemon_state.hpp"
#include "pelkd/core/clock_seam.hpp"
#include "pelkd/core/counters.hpp"
#include "pelkd/core/json.hpp"
#include "pelkd/core/log.hpp"
#include "pelkd/core/settings.hpp"
#include "pelkd/core/wake_event.hpp"
#include "pelkd/model/daemon_mode.hpp"
#include "pelkd/model/trusted_time.hpp"
#include "pelkd/service/contract.hpp"
#include "pelkd/service/process_facts.hpp"
#include "pelkd/service/reply.hpp"

namespace pelkd::testing {

// Sets the contract sequence as a start would (the cache file's stored value, no
// mark yet), under _lock: the ledger's thread may still be finishing a reservation.
inline void restore_sequence(long long stored) {
  std::lock_guard<Mutex> hold(_lock);
  restore_contract_sequence(stored);
}

// The mark in the newest slot of the sequence mark file, 0 without one; never torn here.
inline long long marked_sequence() {
  std::ifstream in(sequence_mark_path());
  std::string line;
  unsigned long long newest = 0;
  long long mark = 0;
  while (std::getline(in, line)) {
    unsigned long long generation = 0;
    long long value = 0;
    if (std::sscanf(line.c_str(), "pelkd sequence mark generation=%llu mark=%lld", &generation, &value) == 2 &&
        generation > newest) {
      newest = generation;
      mark = value;
    }
  }
  return mark;
}

// Lets the writes that no reply waited for end, before a test removes its folder or
// changes the state or settings without the lock: the ledger stops reserving (until
// the sequence is restored) and the cache-file writer ends what it was asked.
inline void settle_file_writes() {
  stop_contract_ledger();
  wait_for_cache_writes();
}

// A fresh daemon's state between the rows of one test, once the writers are quiet.
inline void reset_state() {
  settle_file_writes();
  std::lock_guard<Mutex> hold(_lock);
  _state = initial_state();
  restore_contract_sequence(0);
}

// A handler's reply as the listener would send it.
struct Reply {
  std::string body;
  std::string content_type;
};

// Tests change _state directly, without the publication with which every write
// section of the daemon ends; handlers that read the published state need this first.
inline void publish_test_state() {
  std::lock_guard<Mutex> hold(_lock);
  publish_state();
}

// The instant at a boot-clock reading, with the wall clock as the seam reads it.
inline Instant at_boot(double boot_sec) { return {boot_sec, wall_now_us()}; }

// Installs a sample the way a poll does, with the trigger the test left in the
// state, and writes the measurement's line as the poll would once it lets go of _lock.
inline void install_and_log(const Json& sample, double now_mono, const ReplyFacts& reply = {}) {
  auto line = install_live_anchor(sample, at_boot(now_mono), _state.sync.last_sync_trigger.value_or("scheduled"), reply);
  if (line) json_log(*line);
}

// Writes the "mode_transition" line a contract with this verdict would write.
inline void log_transition(ContractMode mode, Reason reason, bool safe_to_consume) {
  std::string line = contract_transition_line(mode, reason, safe_to_consume);
  if (!line.empty()) LogTicket::take().write(line);
}

// Calls a route handler the way the listener does. A deferred reply is taken as
// sent once its holder calls send() or send_rendered() (from any thread); the call
// waits for that, up to a few seconds.
inline Reply call_handler(Handler handler) {
  class Capture : public ReplyWriter, public DeferredReply {
   public:
    std::string& body() override { return reply.body; }
    void set_content_type(const char* media_type) override { reply.content_type = media_type; }
    std::shared_ptr<DeferredReply> defer() override {
      deferred = true;
      return std::shared_ptr<DeferredReply>(std::shared_ptr<void>(), this);
    }
    void send() override {
      std::lock_guard<std::mutex> hold(mutex);
      sent = true;
      sent_changed.notify_all();
    }
    void send_rendered(std::function<void(std::string& body)> render) override {
      render(reply.body);
      send();
    }
    bool wait_sent() {
      std::unique_lock<std::mutex> hold(mutex);
      return sent_changed.wait_for(hold, std::chrono::seconds(10), [this] { return sent; });
    }
    Reply reply{"", kJsonMediaType};
    bool deferred = false;
    std::mutex mutex;
    std::condition_variable sent_changed;
    bool sent = false;
  } capture;
  publish_test_state();
  handler(capture);
  // Waited for in any case: the holder may still use the capture until it has sent.
  EXPECT_TRUE(!capture.deferred || capture.wait_sent()) << "a deferred reply was never sent";
  return capture.reply;
}

// The threads of this process, the calling one included.
inline std::size_t running_threads() {
  auto tasks = std::filesystem::directory_iterator("/proc/self/task");
  return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

// The threads of this process once they are down to `expected`, or after a second
// (a joined thread leaves /proc a moment after its join returns).
inline std::size_t threads_once_settled(std::size_t expected) {
  std::size_t running = running_threads();
  for (int attempt = 0; attempt < 1000 && running > expected; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    running = running_threads();
  }
  return running;
}

// The threads of this process once two readings 1 ms apart agree (at most 100 ms).
inline std::size_t threads_once_steady() {
  std::size_t running = running_threads();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::size_t again = running_threads();
    if (again == running) break;
    running = again;
  }
  return running;
}

// 2026-01-01T00:00:00Z, the T of the worked examples.
inline constexpr double kT = 1767225600.0;

// A daemon live on a sample taken at 2025-03-14T09:26:40.100000Z, the model anchored
// at mono 987.5 with PELK 0.125 s ahead of UTC; the caller sets the wall clock.
inline void anchored_live_state() {
  _state.sync.cache = Json::parse(R"({"pelk_time":"2025-03-14T09:26:39.875000Z"})");
  _state.clock.anchor_pelk_epoch = 1741944400.125;
  _state.clock.anchor_utc_epoch = 1741944400.0;
  _state.clock.anchor_mono = 987.5;
  _state.sync.last_ok = "2025-03-14T09:26:40.100000+00:00";
}

inline std::int64_t wall_us_of(double epoch_sec) { return static_cast<std::int64_t>(epoch_sec * 1e6 + (epoch_sec >= 0 ? 0.5 : -0.5)); }

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A table test may set up again for each row: the previous row's writers end first.
    writer_.reset();
    ledger_.reset();
    // Counted rather than assumed to be 1: ThreadSanitizer's runtime starts a thread of
    // its own with the first thread the process creates, which this one is.
    std::thread([] {}).join();
    threads_at_start_ = threads_once_steady();
    ledger_.emplace();
    writer_.emplace();
    settings() = load_settings([](const std::string&) { return std::nullopt; });
    reset_state();
    reset_counters();
    forget_process_facts();
    _wake_refresher.clear();
    set_test_wall_us(wall_us_of(kT));
    set_test_mono(1000.0);
    // The tests' times lie before the binary's build (some in year 1); the build date
    // counts only where a test sets it.
    set_test_build_epoch(-1e12);
    set_test_boot_id("test-boot");
    // A time service vouches for the wall clock, exactly: the kernel's bound counts only where a test sets it.
    set_test_kernel_clock_status(KernelClockStatus{true, 0.0});
    set_log_sink(sink());
  }

  void TearDown() override {
    settle_file_writes();
    writer_.reset();
    ledger_.reset();
    EXPECT_EQ(threads_once_settled(threads_at_start_), threads_at_start_)
        << "a thread the test started is still running";
    set_log_sink({});
    set_test_wall_us(std::nullopt);
    set_test_mono(std::nullopt);
    set_test_build_epoch(std::nullopt);
    set_test_boot_id(std::nullopt);
    set_test_kernel_clock_status(std::nullopt);
  }

  // Collects the lines; one write may carry several whole lines, each kept as its own line.
  std::function<void(const std::string&)> sink() {
    return [this](const std::string& lines) {
      std::lock_guard<std::mutex> hold(lines_lock_);
      for (std::size_t start = 0; start < lines.size();) {
        std::size_t end = lines.find('\n', start);
        end = end == std::string::npos ? lines.size() : end + 1;
        lines_.push_back(lines.substr(start, end - start));
        start = end;
      }
    };
  }

  // Sets the wall clock to an epoch in seconds (microsecond resolution).
  void set_wall(double epoch_sec) { set_test_wall_us(wall_us_of(epoch_sec)); }
  void set_mono(double mono_sec) { set_test_mono(mono_sec); }

  // Captured log lines, parsed.
  std::vector<Json> logged() {
    std::lock_guard<std::mutex> hold(lines_lock_);
    std::vector<Json> parsed;
    for (const auto& line : lines_) parsed.push_back(Json::parse(line));
    return parsed;
  }
  std::vector<Json> logged(const std::string& event) {
    std::vector<Json> matching;
    for (auto& line : logged()) {
      if (line["event"] == event) matching.push_back(line);
    }
    return matching;
  }
  std::vector<std::string> raw_lines() {
    std::lock_guard<std::mutex> hold(lines_lock_);
    return lines_;
  }
  // Forgets the lines so far; like a fresh reader, the next ones start new repeat runs.
  void clear_logged() {
    {
      std::lock_guard<std::mutex> hold(lines_lock_);
      lines_.clear();
    }
    set_log_sink(sink());
  }

 private:
  std::mutex lines_lock_;
  std::vector<std::string> lines_;
  // The daemon's file writers, built for each test and joined at its end.
  std::optional<ContractLedger> ledger_;
  std::optional<CacheWriter> writer_;
  std::size_t threads_at_start_ = 0;
};

// A DaemonTest with a fresh temporary folder, dir_, for the files it writes.
class FileTest : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    std::string pattern = (std::filesystem::temp_directory_path() / "pelkd-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    settle_file_writes();
    std::filesystem::remove_all(dir_);
    DaemonTest::TearDown();
  }

  static void write_text(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::filesystem::path dir_;
};

}  // namespace pelkd::testing
