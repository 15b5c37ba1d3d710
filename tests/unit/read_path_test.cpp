// The endpoints that read the published state without taking _lock: what they
// serve while samples, slews and contracts change the state under them, and the
// serve floor of an older published copy after a re-anchor.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixture.hpp"
#include "pelkd/clock/anchor.hpp"
#include "pelkd/clock/daemon_state.hpp"
#include "pelkd/core/clock_seam.hpp"
#include "pelkd/core/settings.hpp"
#include "pelkd/core/timestamps.hpp"
#include "pelkd/model/clock_model.hpp"
#include "pelkd/service/contract.hpp"
#include "pelkd/service/health.hpp"
#include "pelkd/service/metrics.hpp"
#include "pelkd/service/now.hpp"
#include "pelkd/sync/fetch.hpp"

namespace pelkd {
namespace {

using Doc = nlohmann::json;
using testing::install_and_log;

// A reply buffer as an io thread keeps one; nothing is published on the way in.
class BodyOnly : public ReplyWriter {
 public:
  std::string& body() override { return body_; }
  void set_content_type(const char*) override {}
  std::shared_ptr<DeferredReply> defer() override {
    ADD_FAILURE() << "only /contract holds its reply back";
    return nullptr;
  }
  std::string take() { return std::exchange(body_, std::string()); }

 private:
  std::string body_;
};

class ReadPathTest : public testing::DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    dir_ = std::filesystem::path(::testing::TempDir()) / ("pelkd_read_path_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    settings().CACHE_FILE = (dir_ / "cache.json").string();
    settings().USAGE_FILE = (dir_ / "usage.json").string();
  }
  void TearDown() override {
    DaemonTest::TearDown();
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path dir_;
};

// A good upstream reply whose PELK time is the wall clock + 37 s + offset_sec.
HttpsReply sample_reply(double offset_sec) {
  std::int64_t wall_us = wall_now_us();
  std::string body = R"({"pelk_time":")";
  append_iso_from_wall_us(body, wall_us + static_cast<std::int64_t>((37.0 + offset_sec) * 1e6), "Z");
  body += R"(","utc_time":")";
  append_iso_from_wall_us(body, wall_us, "Z");
  body += R"(","source":"sim"})";
  return {200, body, {}};
}

// Real clocks. Samples that move the model forwards and backwards (slews of both
// signs, each ending within the run) arrive while /now readers, an operator and a
// contract client run. Each /now thread sees its PELK time never decrease, and
// every reply is whole. Under ThreadSanitizer this is also the race test of the
// published state and its shared cells.
TEST_F(ReadPathTest, ReadersWithoutTheLockStayMonotonicWhileSamplesArrive) {
  set_test_mono(std::nullopt);
  set_test_wall_us(std::nullopt);
  settings().MIN_SLEW_DELTA_SEC = 0.01;
  settings().MAX_SLEW_RATE = 4.0;  // a slew of -3 s runs the model backwards for 1 s
  // Every sample is measured, never re-anchored (which may lower the floor), however
  // slowly a loaded machine runs the test.
  settings().ACTIVE_REFRESH_SEC = settings().IDLE_REFRESH_SEC = 600.0;
  settings().CONTRACT_LIVE_VALID_SEC = 600.0;
  ASSERT_TRUE(apply_reply(kTriggerScheduled, sample_reply(0.0), 5.0, read_instant()));

  std::atomic<bool> done{false};
  constexpr int kNowThreads = 3;
  std::vector<std::vector<std::string>> times(kNowThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kNowThreads; ++t) {
    threads.emplace_back([&, t] {
      BodyOnly reply;
      for (int i = 0; i < 20000 && !done.load(); ++i) {
        now(reply);
        times[t].push_back(Doc::parse(reply.take())["pelk_time"].get<std::string>());
      }
    });
  }
  threads.emplace_back([&] {
    BodyOnly reply;
    for (int i = 0; i < 5000 && !done.load(); ++i) {
      health(reply);
      EXPECT_EQ(Doc::parse(reply.take())["service"], "pelkd");
      metrics(reply);
      EXPECT_NE(reply.take().find("pelk_contract_sequence "), std::string::npos);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 200 && !done.load(); ++i) {
      EXPECT_TRUE(Doc::parse(testing::call_handler(contract).body)["pelk_time"].is_string());
    }
  });
  // Offsets alternate in sign, so the model is slewed back and forth, backwards
  // faster than time goes on; the pauses let slews end, so readers fold them into
  // the anchor too.
  for (int i = 1; i <= 12; ++i) {
    ASSERT_TRUE(apply_reply(kTriggerScheduled, sample_reply(i % 2 == 0 ? 3.0 : -3.0), 5.0, read_instant()));
    std::this_thread::sleep_for(std::chrono::milliseconds(i % 3 == 0 ? 1100 : 40));
  }
  done = true;
  for (auto& thread : threads) thread.join();

  for (int t = 0; t < kNowThreads; ++t) {
    ASSERT_GT(times[t].size(), 10u);
    EXPECT_TRUE(std::is_sorted(times[t].begin(), times[t].end())) << "thread " << t;
  }
  std::lock_guard<Mutex> hold(_lock);
  // The text is rounded to the microsecond, the floor is not.
  EXPECT_GE(*_state.clock.last_served_epoch + 1e-6, parse_iso_epoch(times[0].back()))
      << "every served time raised the live floor";
}

// Pinned clocks. A copy published before a change keeps raising the live floor
// when the change was not a re-anchor, and no longer can once a re-anchor (which may
// lower the floor) has been published.
TEST_F(ReadPathTest, AnOlderCopyRaisesTheFloorOnlyUntilAReanchor) {
  const Json sample = Json::parse(R"({"pelk_time":"2026-01-01T00:00:00.000000Z"})");
  struct Case {
    const char* name;
    double age_at_change_sec;  // age of the last good sync when the sample comes
    double live_floor;         // PELK epoch of the live floor afterwards
  };
  // At mono 1000.0 the old model reads T + 10.0, the new sample T.
  const Case cases[] = {
      {"a measured sample keeps the floor's cell", 1.0, testing::kT + 10.0},
      {"a re-anchor starts a new cell", 3600.0, testing::kT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    _state = initial_state();
    _state.sync.cache = sample;
    _state.clock.anchor_pelk_epoch = testing::kT + 10.0;
    _state.clock.anchor_utc_epoch = testing::kT;
    _state.clock.anchor_mono = 1000.0;
    _state.sync.last_ok = iso_from_epoch(testing::kT - c.age_at_change_sec);
    _state.sync.last_ok_mono = 1000.0 - c.age_at_change_sec;
    _state.clock.last_served_epoch = testing::kT;
    testing::publish_test_state();
    const DaemonState older = published_state().state;  // what a reader was still holding

    {
      StateLock hold;
      install_and_log(sample, 1000.0);
    }
    ModelEpochs served_from_older = apply_serve_floor(older.clock, model_epochs(older.clock, 1000.0));
    EXPECT_EQ(*served_from_older.pelk, testing::kT + 10.0);

    std::lock_guard<Mutex> hold(_lock);
    EXPECT_EQ(_state.clock.last_served_epoch, c.live_floor);
    EXPECT_EQ(published_state().state.clock.last_served_epoch, c.live_floor) << "the reader's next copy";
  }
}

}  // namespace
}  // namespace pelkd
