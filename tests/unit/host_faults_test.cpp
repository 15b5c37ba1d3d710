// Honest time under host and upstream faults, driven through the clock seam: a
// suspend moves the monotonic and the wall clock together, a wall-clock step moves
// the wall clock alone. Every /contract reply is held to one promise: when it says
// safe, its time is within uncertainty_ms of the upstream's time, the bound is never
// negative, and valid_until lies no later than the serve time plus the live validity.

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "pelkd/clock/anchor.hpp"
#include "pelkd/clock/cache_file.hpp"
#include "pelkd/clock/clock_model.hpp"
#include "pelkd/clock/daemon_state.hpp"
#include "pelkd/core/timestamps.hpp"
#include "pelkd/core/wake_event.hpp"
#include "pelkd/service/contract.hpp"
#include "pelkd/service/health.hpp"

namespace pelkd {
namespace {

using testing::install_and_log;
using testing::kT;

// The upstream's PELK minus UTC difference, as the simulated upstream has it.
constexpr double kPelkMinusUtc = 37.0;
constexpr double kLatencyMs = 40.0;

class HostFaultTest : public testing::FileTest {
 protected:
  void SetUp() override {
    FileTest::SetUp();
    settings().CACHE_FILE = (dir_ / "cache.json").string();
    upstream_jump_sec_ = 0.0;
    wall_step_sec_ = 0.0;
    at(0.0);
  }

 public:  // for the scenario rows, which drive the fixture through a reference
  // Real time since the start of the scenario drives both pinned clocks; the wall
  // clock carries any step on top.
  void at(double real_sec) {
    real_sec_ = real_sec;
    set_mono(1000.0 + real_sec_);
    set_wall(kT + real_sec_ + wall_step_sec_);
  }
  void pass(double sec) { at(real_sec_ + sec); }
  void suspend(double sec) { pass(sec); }  // both clocks count on; nothing in the daemon runs
  void step_wall(double sec) {
    wall_step_sec_ += sec;
    at(real_sec_);
  }

  // The upstream's PELK time now, and a good sync the way the refresher makes one:
  // a sample `stale_sec` old when it arrives, installed, then last_ok recorded.
  double upstream_pelk() const { return kT + kPelkMinusUtc + real_sec_ + upstream_jump_sec_; }
  void sync(double stale_sec = 0.0, double latency_ms = kLatencyMs) {
    std::lock_guard<Mutex> hold(_lock);
    double pelk = upstream_pelk() - stale_sec;
    _state.sync.last_sync_trigger = "scheduled";
    install_and_log(
        Json{{"pelk_time", iso_from_epoch(pelk)}, {"utc_time", iso_from_epoch(pelk - kPelkMinusUtc)}}, mono_now());
    mark_last_good_sync();
    _state.error.last_error.reset();
    _state.sync.last_api_latency_ms = latency_ms;
  }

  // One /contract reply, checked against the promise above.
  Json honest_contract() {
    Json doc = Json::parse(testing::call_handler(&pelkd::contract).body);
    EXPECT_EQ(doc["operational_bound_ms"], doc["uncertainty_ms"]);
    // A bound exactly when there is a time.
    EXPECT_EQ(doc["uncertainty_ms"].is_null(), doc["pelk_time"].is_null()) << doc.dump();
    double uncertainty_ms = doc["uncertainty_ms"].is_null() ? 0.0 : doc["uncertainty_ms"].get<double>();
    EXPECT_GE(uncertainty_ms, 0.0);
    if (doc["safe_to_consume"].get<bool>()) {
      double off_ms = std::fabs(parse_iso_epoch(doc["pelk_time"].get<std::string>()) - upstream_pelk()) * 1000.0;
      EXPECT_LE(off_ms, uncertainty_ms) << doc.dump();
    }
    double serve = parse_iso_epoch(doc["local_serve_time"].get<std::string>());
    EXPECT_LE(parse_iso_epoch(doc["valid_until"].get<std::string>()), serve + settings().CONTRACT_LIVE_VALID_SEC)
        << doc.dump();
    return doc;
  }

  Json health() { return Json::parse(testing::call_handler(&pelkd::health).body); }

  double upstream_jump_sec_ = 0.0;

 private:
  double real_sec_ = 0.0;
  double wall_step_sec_ = 0.0;
};

// Expected members, compared in their wire text.
void expect_members(const Json& actual, const char* expected_text) {
  Json expected = Json::parse(expected_text);
  for (const auto& [key, value] : expected.items()) {
    EXPECT_EQ(actual[key].dump(), value.dump()) << key;
  }
}

TEST_F(HostFaultTest, SuspendCountsInTheModelAndInTheAge) {
  sync();
  pass(10.0);
  suspend(3600.0);
  Json doc = honest_contract();
  // The model ran on through the suspend: the time is right, and an hour-old sync holds over.
  EXPECT_NEAR(parse_iso_epoch(doc["pelk_time"].get<std::string>()), upstream_pelk(), 1e-6);
  expect_members(doc, R"({"mode":"HOLDOVER","safe_to_consume":true,"cache_age_seconds":3610.0,
                          "uncertainty_ms":140.278})");
  EXPECT_EQ(health()["status"], "holdover");
}

TEST_F(HostFaultTest, WallClockStepWhileRunningNeverMakesTheSyncLookFresher) {
  struct Row {
    const char* name;
    double step_sec;
    double then_sec;       // real seconds after the step, upstream silent
    const char* expected;  // members of the reply
    const char* health_status;
  };
  for (const Row& r : std::vector<Row>{
           {"set back an hour: the age still counts", -3600.0, 0.0,
            R"({"mode":"LIVE","cache_age_seconds":10.0,"uncertainty_ms":40.278,
                "valid_until":"2025-12-31T23:00:55.000000Z"})",
            "live"},
           {"set back an hour, then the upstream stays down past the threshold", -3600.0, 40.0,
            R"({"mode":"HOLDOVER","safe_to_consume":true,"cache_age_seconds":50.0,"uncertainty_ms":41.389})",
            "holdover"},
           {"set forward an hour: holdover on the wall-clock age", 3600.0, 0.0,
            R"({"mode":"HOLDOVER","safe_to_consume":true,"cache_age_seconds":3610.0})", "holdover"},
       }) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    sync();
    pass(10.0);
    step_wall(r.step_sec);
    pass(r.then_sec);
    Json doc = honest_contract();
    expect_members(doc, r.expected);
    EXPECT_EQ(health()["status"], r.health_status);
  }
}

TEST_F(HostFaultTest, WakeUpFollowsTheHonestAgeAfterAStepBack) {
  sync();
  pass(30.0);
  step_wall(-3600.0);
  {
    std::lock_guard<Mutex> hold(_lock);
    serve_contract(mono_now());
  }
  EXPECT_TRUE(_wake_refresher.is_set()) << "a sync 30 s old asks for a poll, whatever the wall clock says";
}

TEST_F(HostFaultTest, RestartWithTheWallClockBehindTheLastSyncWaitsForASample) {
  sync();
  pass(5.0);
  save_cache();
  Json saved = Json::parse(read_text(settings().CACHE_FILE));
  // Down 20 s, and the wall clock went back an hour meanwhile.
  _state = initial_state();
  pass(20.0);
  step_wall(-3600.0);
  {
    std::lock_guard<Mutex> hold(_lock);
    seed_from_payload(saved);
    restore_contract_sequence(contract_sequence());  // the sequence mark plays no part here
  }
  Json doc = honest_contract();
  expect_members(doc, R"({"mode":"WARMING","safe_to_consume":false,"reason":"warming_no_cache","pelk_time":null,
                          "cache_age_seconds":0.0,"uncertainty_ms":null,"monotonic_sequence":1})");
  pass(0.5);
  sync();
  expect_members(honest_contract(), R"({"mode":"LIVE","safe_to_consume":true,"cache_age_seconds":0.0})");
}

TEST_F(HostFaultTest, KnownOffsetsCountInTheBound) {
  struct Row {
    const char* name;
    std::function<void(HostFaultTest&)> fault;  // after a good sync 30 s ago
    const char* expected;
  };
  for (const Row& r : std::vector<Row>{
           {"upstream jumps an hour ahead: the slew still to run is in the bound",
            [](HostFaultTest& t) {
              t.upstream_jump_sec_ = 3600.0;
              t.sync();
              t.pass(4.0);
            },
            R"({"mode":"REJOIN","safe_to_consume":true,"slew_remaining_sec":14396.0,"uncertainty_ms":3599040.111})"},
           {"upstream jumps an hour back",
            [](HostFaultTest& t) {
              t.upstream_jump_sec_ = -3600.0;
              t.sync();
              t.pass(4.0);
            },
            R"({"mode":"REJOIN","safe_to_consume":true,"uncertainty_ms":3599040.111})"},
           {"a drip-fed reply 2.5 s stale, then a prompt one",
            [](HostFaultTest& t) {
              t.sync(2.5, 2600.0);
              t.pass(20.0);
              t.sync();
              t.pass(2.0);
            },
            R"({"mode":"REJOIN","uncertainty_ms":2040.056})"},
           {"an offset left inside the deadband",
            [](HostFaultTest& t) {
              t.upstream_jump_sec_ = 0.2;
              t.sync();
              t.pass(10.0);
            },
            R"({"mode":"LIVE","last_sync_delta_ms":200.0,"uncertainty_ms":240.278})"},
           {"a slew that has run out leaves nothing", [](HostFaultTest& t) {
              t.upstream_jump_sec_ = 2.0;
              t.sync();
              t.pass(10.0);
            },
            R"({"mode":"LIVE","uncertainty_ms":40.278})"},
       }) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    sync();
    pass(30.0);
    r.fault(*this);
    expect_members(honest_contract(), r.expected);
  }
}

}  // namespace
}  // namespace pelkd
