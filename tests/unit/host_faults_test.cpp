// Honest time under host and upstream faults, driven through the clock seam: a
// suspend moves the monotonic and the wall clock together, a wall-clock step moves
// the wall clock alone. Every /contract reply is held to one promise: when it says
// safe, its time is within uncertainty_ms of the upstream's time, the bound is never
// negative, and valid_until lies no later than the serve time plus the live validity.
// The shared segment, read at the same instant, gives the same verdict and is held
// to the same promise.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "pelkd/clock/anchor.hpp"
#include "pelkd/clock/cache_file.hpp"
#include "pelkd/clock/daemon_state.hpp"
#include "pelkd/clock/serve_floor_file.hpp"
#include "pelkd/core/timestamps.hpp"
#include "pelkd/core/wake_event.hpp"
#include "pelkd/model/clock_model.hpp"
#include "pelkd/model/trusted_time.hpp"
#include "pelkd/service/contract.hpp"
#include "pelkd/service/health.hpp"
#include "pelkd/service/now.hpp"
#include "pelkd/service/segment.hpp"
#include "pelkd/service/segment_inputs.hpp"
#include "pelkd/sync/fetch.hpp"
#include "pelkd/sync/https_client.hpp"
#include "pelkd/sync/truth_watch.hpp"
#include "readers/pelk_time.h"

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
    upstream_step_sec_ = 0.0;
    wall_step_sec_ = 0.0;
    boot_lag_sec_ = 0.0;
    set_test_boot_id("boot-a");
    at(0.0);
  }
  void TearDown() override {
    set_test_boot_id(std::nullopt);
    FileTest::TearDown();
  }

 public:  // for the scenario rows, which drive the fixture through a reference
  // Real time since the start of the scenario drives both pinned clocks; the wall
  // clock carries any step on top, the boot clock any time it did not count.
  void at(double real_sec) {
    real_sec_ = real_sec;
    set_mono(1000.0 + real_sec_ - boot_lag_sec_);
    set_wall(kT + real_sec_ + wall_step_sec_);
  }
  void pass(double sec) { at(real_sec_ + sec); }
  // A start from a saved cache file: the state is seeded from it, and the sequence
  // resumes from it alone (the mark file plays no part here).
  void start_from(const Json& saved) {
    testing::reset_state();
    std::lock_guard<Mutex> hold(_lock);
    seed_from_payload(saved);
    restore_contract_sequence(contract_sequence());
  }
  void suspend(double sec) { pass(sec); }  // both clocks count on; nothing in the daemon runs
  void step_wall(double sec) {
    wall_step_sec_ += sec;
    at(real_sec_);
  }
  // A paused virtual machine: real time and the wall clock run on, the boot clock does not.
  void stop_boot_clock(double sec) {
    boot_lag_sec_ += sec;
    pass(sec);
  }
  // A reboot `down_sec` long: a new boot id, and the boot clock starts again near zero.
  void reboot(double down_sec) {
    set_test_boot_id("boot-b");
    real_sec_ += down_sec;
    boot_lag_sec_ = 1000.0 + real_sec_ - 30.0;
    at(real_sec_);
  }

  // The upstream's PELK time now, and a good sync the way the refresher makes one:
  // a sample `stale_sec` old when it arrives, installed, then last_ok recorded.
  // A jump moves the upstream's PELK scale; its UTC time stays true. A step moves
  // both: the upstream correcting its own clock, the truth from then on.
  double upstream_pelk() const { return kT + kPelkMinusUtc + real_sec_ + upstream_jump_sec_ + upstream_step_sec_; }
  double upstream_utc() const { return kT + real_sec_ + upstream_step_sec_; }
  Json sample(double stale_sec = 0.0) const {
    return Json{{"pelk_time", iso_from_epoch(upstream_pelk() - stale_sec)},
                {"utc_time", iso_from_epoch(upstream_utc() - stale_sec)}};
  }
  void sync(double stale_sec = 0.0, double latency_ms = kLatencyMs) {
    std::lock_guard<Mutex> hold(_lock);
    _state.sync.last_sync_trigger = "scheduled";
    install_and_log(sample(stale_sec), mono_now(), ReplyFacts{latency_ms, false});
    mark_last_good_sync(read_instant());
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
      count_safe(off_ms, uncertainty_ms);
    }
    double serve = parse_iso_epoch(doc["local_serve_time"].get<std::string>());
    EXPECT_LE(parse_iso_epoch(doc["valid_until"].get<std::string>()), serve + settings().CONTRACT_LIVE_VALID_SEC)
        << doc.dump();
    expect_honest_segment(doc);
    return doc;
  }

  // The segment as the daemon would publish it now, read at the same instant.
  void expect_honest_segment(const Json& contract) {
    std::string path = (dir_ / "segment").string();
    std::int64_t now_ns = seconds_to_ns(mono_now());
    SegmentWriter writer(path, segment_inputs(published_state(), read_instant(), settings()));
    pelk_time_reader reader;
    ASSERT_EQ(pelk_time_open(&reader, path.c_str()), PELK_TIME_OK);
    pelk_time_reading reading{};
    ASSERT_EQ(pelk_time_read_clocks_at(&reader, now_ns, wall_now_us() * 1000, &reading), PELK_TIME_OK);
    pelk_time_close(&reader);
    EXPECT_EQ(reading.safe_to_consume, contract["safe_to_consume"].get<bool>()) << contract.dump();
    EXPECT_EQ(pelk_time_mode_name(reading.mode), contract["mode"].get<std::string>());
    if (reading.safe_to_consume) {
      double off_ms = std::fabs(static_cast<double>(reading.pelk_ns) / 1e9 - upstream_pelk()) * 1000.0;
      EXPECT_LE(off_ms, static_cast<double>(reading.uncertainty_ns) / 1e6) << contract.dump();
      count_safe(off_ms, static_cast<double>(reading.uncertainty_ns) / 1e6);
    }
  }

  // What the table of faults shows of a scenario: the readings that said safe (replies
  // and segment reads), the worst error among them with the bound that reading
  // claimed, and how many had an error beyond their bound (flagged; none may be).
  struct TruthTally {
    int safe = 0;
    double worst_off_ms = 0.0;
    double worst_bound_ms = 0.0;
    int flagged = 0;
  };
  void count_safe(double off_ms, double bound_ms) {
    ++tally_.safe;
    if (off_ms > bound_ms) ++tally_.flagged;
    if (off_ms >= tally_.worst_off_ms) tally_ = {tally_.safe, off_ms, bound_ms, tally_.flagged};
  }
  // The scenario's row, printed with PELKD_FAULT_TABLE set; the count starts again.
  void report_row(const std::string& name) {
    if (std::getenv("PELKD_FAULT_TABLE")) {
      std::printf("| %s | %d | %.3f | %.3f | %d |\n", name.c_str(), tally_.safe, tally_.worst_off_ms,
                  tally_.worst_bound_ms, tally_.flagged);
    }
    EXPECT_EQ(tally_.flagged, 0) << name;
    tally_ = {};
  }

  Json health() { return Json::parse(testing::call_handler(&pelkd::health).body); }

  double upstream_jump_sec_ = 0.0;
  double upstream_step_sec_ = 0.0;
  TruthTally tally_;

 private:
  double real_sec_ = 0.0;
  double wall_step_sec_ = 0.0;
  double boot_lag_sec_ = 0.0;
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
    serve_contract(read_instant());
  }
  EXPECT_TRUE(_wake_refresher.is_set()) << "a sync 30 s old asks for a poll, whatever the wall clock says";
}

TEST_F(HostFaultTest, RebootWithTheWallClockBehindTheLastSyncWaitsForASample) {
  sync();
  pass(5.0);
  save_cache();
  Json saved = Json::parse(read_text(settings().CACHE_FILE));
  // Down 20 s across a reboot, and the wall clock went back an hour meanwhile.
  reboot(20.0);
  step_wall(-3600.0);
  start_from(saved);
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


// --- A host whose clock is wrong, a bound that belongs to its anchor, clocks that
// --- disagree, restarts within one boot.

constexpr double kThreeYearsSec = 3 * 365.0 * 86400.0;

class TrustedTimeTest : public HostFaultTest {
 protected:
  void SetUp() override {
    HostFaultTest::SetUp();
    set_test_build_epoch(kT - 30 * 86400.0);  // built a month before the scenario
    settings().USAGE_FILE = (dir_ / "usage.json").string();
    clear_logged();
  }

 public:  // for the scenario rows
  // A reply the way a poll hands it over, its certificate checked without a time when
  // `window` is given (the model had no time of this boot yet).
  bool poll(const Json& body, double latency_ms = kLatencyMs, std::optional<CertificateWindow> window = {}) {
    HttpsReply reply{200, body.dump(), std::nullopt, window};
    return apply_reply("scheduled", reply, latency_ms, read_instant());
  }
  bool fail_fast(double latency_ms = 59.0) { return apply_reply("scheduled", {503, "", std::nullopt}, latency_ms, read_instant()); }

  // The window of a certificate issued ten days before the scenario, for 90 days.
  static CertificateWindow recent_certificate() { return {kT - 10 * 86400.0, kT + 80 * 86400.0}; }

  double served_pelk() { return parse_iso_epoch(honest_contract()["pelk_time"].get<std::string>()); }

  // A good sync, five seconds on, and the cache file written then.
  Json synced_cache_file() {
    sync();
    pass(5.0);
    save_cache();
    return Json::parse(read_text(settings().CACHE_FILE));
  }
};

TEST_F(TrustedTimeTest, WrongWallClockAtStartIsLiveAndHonestOnTheFirstGoodPoll) {
  struct Row {
    const char* name;
    double wall_step_sec;
    bool wall_behind;
  };
  for (const Row& r : std::vector<Row>{{"three years behind", -kThreeYearsSec, true},
                                       {"three years ahead", kThreeYearsSec, false}}) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    step_wall(r.wall_step_sec);
    EXPECT_EQ(health()["wall_clock_behind"], r.wall_behind);
    ASSERT_TRUE(poll(sample(), kLatencyMs, recent_certificate())) << _state.error.last_error.value_or("");
    pass(2.0);
    expect_members(honest_contract(), R"({"mode":"LIVE","safe_to_consume":true})");
    EXPECT_EQ(health()["wall_clock_behind"], r.wall_behind);
    // Anchored, the next certificate is checked at the model's time, not the wall clock's.
    auto epoch = certificate_check_epoch(_state, mono_now());
    ASSERT_TRUE(epoch.has_value());
    EXPECT_NEAR(*epoch, upstream_utc(), 0.1);
  }
}

TEST_F(TrustedTimeTest, AfterTheFirstGoodSyncAWrongWallClockRefusesNoSample) {
  struct Row {
    const char* name;
    double wall_step_sec;
    bool with_cache_file;  // a reboot with the cache file of the boot before
  };
  for (const Row& r : std::vector<Row>{{"wall clock 3 years ahead, no cache file", kThreeYearsSec, false},
                                       {"wall clock 3 years behind, no cache file", -kThreeYearsSec, false},
                                       {"wall clock 3 years ahead, a cache file", kThreeYearsSec, true},
                                       {"wall clock 3 years behind, a cache file", -kThreeYearsSec, true}}) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    if (r.with_cache_file) {
      sync();
      save_cache();
      Json saved = Json::parse(read_text(settings().CACHE_FILE));
      reboot(100.0);
      step_wall(r.wall_step_sec);
      try {
        start_from(saved);
      } catch (const std::exception& e) {
        report_cache_load_failure(e.what());  // as a start's load does
      }
    } else {
      step_wall(r.wall_step_sec);
    }
    // A cache file the wall clock puts years away is no time to serve: the first poll decides.
    expect_members(honest_contract(), R"({"safe_to_consume":false})");
    ASSERT_TRUE(poll(sample(), kLatencyMs, recent_certificate())) << _state.error.last_error.value_or("");
    for (int i = 0; i < 4; ++i) {
      pass(20.0);
      EXPECT_TRUE(poll(sample())) << _state.error.last_error.value_or("");
      expect_members(honest_contract(), R"({"mode":"LIVE","safe_to_consume":true})");
    }
    report_row(r.name);
  }
}

TEST_F(TrustedTimeTest, RepliesTheTrustedTimeCannotVouchForAreRefused) {
  struct Row {
    const char* name;
    std::function<bool(TrustedTimeTest&)> poll;
    const char* error_contains;
  };
  for (const Row& r : std::vector<Row>{
           {"wall clock ahead, certificate expired at the upstream's time too",
            [](TrustedTimeTest& t) {
              t.step_wall(kThreeYearsSec);
              return t.poll(t.sample(), kLatencyMs, CertificateWindow{kT - 900 * 86400.0, kT - 10 * 86400.0});
            },
            "wall clock"},
           {"wall clock ahead, an old sample below the build date with a certificate valid then",
            [](TrustedTimeTest& t) {
              t.step_wall(kThreeYearsSec);
              return t.poll(t.sample(60 * 86400.0), kLatencyMs, CertificateWindow{kT - 900 * 86400.0, kT});
            },
            "wall clock"},
           {"a sample replayed from before the last good sync",
            [](TrustedTimeTest& t) {
              Json old = t.sample();
              t.sync();
              t.pass(20.0);
              return t.poll(old);
            },
            "trusted lower bound"},
           {"wall clock set three years back, a sample replayed from before the last good sync",
            [](TrustedTimeTest& t) {
              Json old = t.sample();
              t.sync();
              t.pass(20.0);
              t.step_wall(-kThreeYearsSec);
              return t.poll(old);
            },
            "trusted lower bound"},
       }) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    bool had_time = _state.clock.has_anchor();
    EXPECT_FALSE(r.poll(*this));
    EXPECT_NE(_state.error.last_error.value_or("").find(r.error_contains), std::string::npos)
        << _state.error.last_error.value_or("");
    if (!had_time && !_state.clock.has_anchor()) {
      EXPECT_EQ(honest_contract()["mode"], "WARMING");
    }
    honest_contract();
  }
}

TEST_F(TrustedTimeTest, AnUpstreamThatCorrectsItselfIsFollowedOnceTheCorrectionPersists) {
  struct Row {
    const char* name;
    std::function<void(TrustedTimeTest&)> fault;  // after a good sync, at the first poll of the fault
    std::vector<bool> accepted;                   // the polls that follow, 20 s apart
    int corrections;                              // "upstream_correction_accepted" lines
  };
  for (const Row& r : std::vector<Row>{
           {"upstream UTC stepped -3 s, honest after: taken at the 4th sample, a minute on",
            [](TrustedTimeTest& t) { t.upstream_step_sec_ = -3.0; },
            {false, false, false, true, true}, 1},
           {"upstream UTC stepped +3 s: a slew at once", [](TrustedTimeTest& t) { t.upstream_step_sec_ = 3.0; },
            {true, true, true}, 0},
           {"a single sample 3 s below, then honest ones",
            [](TrustedTimeTest& t) {
              t.upstream_step_sec_ = -3.0;
              EXPECT_FALSE(t.poll(t.sample()));
              t.upstream_step_sec_ = 0.0;
            },
            {true, true, true, true}, 0},
       }) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    sync();
    pass(20.0);
    r.fault(*this);
    for (bool accepted : r.accepted) {
      EXPECT_EQ(poll(sample()), accepted) << _state.error.last_error.value_or("");
      for (int i = 0; i < 5; ++i) {
        honest_contract();
        pass(4.0);
      }
    }
    EXPECT_EQ(logged("upstream_correction_accepted").size(), static_cast<std::size_t>(r.corrections));
    expect_members(honest_contract(), R"({"safe_to_consume":true})");
    EXPECT_NEAR(served_pelk(), upstream_pelk(), 0.05);
    report_row(r.name);
  }
}

TEST_F(TrustedTimeTest, AReplayedOldSampleIsRefusedForGoodAndWidensTheBound) {
  Json old = sample();
  sync();
  for (int i = 0; i < 5; ++i) {
    pass(20.0);
    EXPECT_FALSE(poll(old));
    Json doc = honest_contract();
    // The daemon's time may be the one that is wrong: the deficit counts in the bound.
    EXPECT_GE(doc["uncertainty_ms"].get<double>(), 20000.0 * (i + 1));
  }
  EXPECT_NE(_state.error.last_error.value_or("").find("trusted lower bound"), std::string::npos);
  EXPECT_TRUE(logged("upstream_correction_accepted").empty());
  pass(20.0);
  EXPECT_TRUE(poll(sample()));
  expect_members(honest_contract(), R"({"mode":"LIVE","uncertainty_ms":40.0})");
  report_row("a replayed old sample");
}

TEST_F(TrustedTimeTest, TheBoundKeepsTheLatencyOfItsAnchor) {
  struct Row {
    const char* name;
    std::function<void(TrustedTimeTest&)> fault;  // after a good sync, then a minute of silence
    const char* expected;
  };
  for (const Row& r : std::vector<Row>{
           {"a drip-fed reply 4 s stale steps the model, then fast failures",
            [](TrustedTimeTest& t) {
              ASSERT_TRUE(t.poll(t.sample(4.0), 4098.0));
              t.pass(50.0);
              EXPECT_FALSE(t.fail_fast());
            },
            R"({"mode":"HOLDOVER","safe_to_consume":true,"api_latency_ms":59.0})"},
           {"a poll in flight across an hour's suspend does not replace the model",
            [](TrustedTimeTest& t) {
              Json sent_at_start = t.sample();
              t.suspend(3600.0);
              EXPECT_FALSE(t.poll(sent_at_start, 3600327.0));
              EXPECT_FALSE(t.fail_fast());
            },
            R"({"mode":"HOLDOVER","safe_to_consume":true})"},
       }) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    sync();
    pass(60.0);
    r.fault(*this);
    Json doc = honest_contract();
    expect_members(doc, r.expected);
  }
  // The slow reply left the model where the boot clock kept it.
  EXPECT_NEAR(served_pelk(), upstream_pelk(), 0.5);
  EXPECT_NE(_state.error.last_error.value_or("").find("http_503"), std::string::npos);
}

TEST_F(TrustedTimeTest, ABootClockThatStoppedWidensTheBoundAndAsksForAPollOnce) {
  sync();
  pass(2.0);
  stop_boot_clock(3600.0);  // a paused virtual machine, its wall clock corrected afterwards
  Json doc = honest_contract();
  EXPECT_GE(doc["uncertainty_ms"].get<double>(), 3600.0 * 1000.0 - 2000.0);
  TruthWatch watch;
  EXPECT_TRUE(watch.check());
  EXPECT_FALSE(watch.check());
  ASSERT_EQ(logged("clock_disagreement").size(), 1u);
  EXPECT_NEAR(logged("clock_disagreement")[0]["disagreement_sec"].get<double>(), 3600.0, 1.0);
  // A suspend moves both clocks: no disagreement.
  TearDown();
  SetUp();
  sync();
  suspend(3600.0);
  EXPECT_FALSE(TruthWatch().check());
  EXPECT_TRUE(logged("clock_disagreement").empty());
}

TEST_F(TrustedTimeTest, ReadersOfTheSegmentSeeAPauseUntilTheDaemonWritesAgain) {
  sync();
  pass(2.0);
  std::string path = (dir_ / "segment").string();
  testing::publish_test_state();
  SegmentWriter writer(path, segment_inputs(published_state(), read_instant(), settings()));
  pelk_time_reader reader;
  ASSERT_EQ(pelk_time_open(&reader, path.c_str()), PELK_TIME_OK);
  auto read_now = [&] {
    pelk_time_reading reading;
    EXPECT_EQ(pelk_time_read_clocks_at(&reader, seconds_to_ns(mono_now()), wall_now_us() * 1000, &reading),
              PELK_TIME_OK);
    if (reading.safe_to_consume) {
      double off_ms = std::fabs(static_cast<double>(reading.pelk_ns) / 1e9 - upstream_pelk()) * 1000.0;
      count_safe(off_ms, static_cast<double>(reading.uncertainty_ns) / 1e6);
    }
    return reading;
  };
  EXPECT_TRUE(read_now().safe_to_consume);
  // A paused host: the boot clock stopped an hour, the wall clock and the truth went on.
  stop_boot_clock(3600.0);
  for (int i = 0; i < 5; ++i) {
    pelk_time_reading reading = read_now();
    EXPECT_EQ(reading.unsafe_because & ~PELK_TIME_UNSAFE_STALE_HEARTBEAT, PELK_TIME_UNSAFE_DISRUPTED);
    pass(0.1);
  }
  // The daemon's next write counts the hour in its bound: readers follow it, honest.
  writer.publish(segment_inputs(published_state(), read_instant(), settings()));
  pelk_time_reading after = read_now();
  EXPECT_EQ(after.unsafe_because & PELK_TIME_UNSAFE_DISRUPTED, 0u);
  EXPECT_GE(after.uncertainty_ns, 3599LL * 1000000000);
  pelk_time_close(&reader);
  report_row("a stopped boot clock, readers hammering");
}

TEST_F(TrustedTimeTest, AWallClockBehindIsToldOncePerEpisode) {
  TruthWatch watch;
  step_wall(-kThreeYearsSec);
  watch.check();
  watch.check();
  step_wall(kThreeYearsSec);
  watch.check();
  step_wall(-kThreeYearsSec);
  watch.check();
  auto lines = logged("wall_clock_behind");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["level"], "WARN");
  EXPECT_EQ(lines[0]["trusted_lower_bound"], iso_from_epoch(kT - 30 * 86400.0));
}

TEST_F(TrustedTimeTest, RestartsBridgeTheDowntimeWithTheClockThatSawIt) {
  struct Row {
    const char* name;
    std::function<void(TrustedTimeTest&)> down;  // what happens while the daemon is down
    const char* expected;
  };
  for (const Row& r : std::vector<Row>{
           {"same boot, wall clock an hour ahead meanwhile",
            [](TrustedTimeTest& t) {
              t.pass(20.0);
              t.step_wall(3600.0);
            },
            R"({"safe_to_consume":true})"},
           {"same boot, wall clock an hour behind meanwhile",
            [](TrustedTimeTest& t) {
              t.pass(20.0);
              t.step_wall(-3600.0);
            },
            R"({"mode":"LIVE","safe_to_consume":true})"},
           {"a reboot: the wall clock bridges, with 200 ppm of the downtime",
            [](TrustedTimeTest& t) { t.reboot(10000.0); },
            R"({"mode":"HOLDOVER","safe_to_consume":true,"uncertainty_ms":2318.917})"},
           {"a reboot with the wall clock below the build date waits for a sample",
            [](TrustedTimeTest& t) {
              t.reboot(100.0);
              t.step_wall(-kThreeYearsSec);
            },
            R"({"mode":"WARMING","safe_to_consume":false})"},
       }) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    Json saved = synced_cache_file();
    r.down(*this);
    start_from(saved);
    Json doc = honest_contract();
    expect_members(doc, r.expected);
    if (doc["safe_to_consume"].get<bool>()) {
      EXPECT_NEAR(served_pelk(), upstream_pelk(), 0.001);
    }
  }
}

TEST_F(TrustedTimeTest, ARebootBridgesOnlyAsFarAsTheKernelVouchesForTheWallClock) {
  struct Row {
    const char* name;
    double wall_error_sec;  // the wall clock minus the true time after the reboot
    KernelClockStatus kernel;
    const char* expected;  // the first contract, with the upstream down
  };
  const KernelClockStatus unsynchronised{false, 16000.0};
  for (const Row& r : std::vector<Row>{
           {"reboot, wall +1h, kernel unsynchronised", 3600.0, unsynchronised,
            R"({"mode":"DEGRADED","safe_to_consume":false,"reason":"reboot_bridged_by_unsynchronised_wall_clock"})"},
           {"reboot, wall -1h, kernel unsynchronised", -3600.0, unsynchronised,
            R"({"mode":"DEGRADED","safe_to_consume":false,"reason":"reboot_bridged_by_unsynchronised_wall_clock"})"},
           {"reboot, wall right, kernel unsynchronised", 0.0, unsynchronised,
            R"({"mode":"DEGRADED","safe_to_consume":false,"uncertainty_ms":1681.139})"},
           {"reboot, wall right, kernel synchronised", 0.0, {true, 250.0},
            R"({"mode":"HOLDOVER","safe_to_consume":true,"uncertainty_ms":1931.139})"},
           {"reboot, wall 0.2 s ahead, kernel synchronised within 0.25 s", 0.2, {true, 250.0},
            R"({"mode":"HOLDOVER","safe_to_consume":true,"uncertainty_ms":1931.184})"},
       }) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    Json saved = synced_cache_file();
    reboot(7200.0);
    step_wall(r.wall_error_sec);
    set_test_kernel_clock_status(r.kernel);
    start_from(saved);
    Json doc = honest_contract();
    expect_members(doc, r.expected);
    EXPECT_FALSE(doc["pelk_time"].is_null()) << "the bridged time is served, with its bound";
    for (int i = 0; i < 5; ++i) {
      pass(60.0);
      EXPECT_FALSE(fail_fast());
      EXPECT_EQ(honest_contract()["safe_to_consume"], r.kernel.synchronised);
    }
    // The first good sample confirms the time: safe from then on, whatever the kernel says.
    sync();
    expect_members(honest_contract(), R"({"mode":"LIVE","safe_to_consume":true})");
    report_row(r.name);
  }
}

TEST_F(TrustedTimeTest, ARestartMidSlewInTheSameBootNeverServesBelowTheLastServed) {
  sync();
  pass(10.0);
  upstream_jump_sec_ = -2.0;  // the model is 2 s ahead: it slews back over 8 s
  sync();
  pass(1.0);
  double last_served = served_pelk();
  save_cache();
  Json saved = Json::parse(read_text(settings().CACHE_FILE));
  pass(0.5);
  start_from(saved);
  double first = served_pelk();
  EXPECT_GE(first, last_served);
  pass(0.5);
  EXPECT_GE(served_pelk(), first);
}

// A daemon killed within the boot: the cache file is as it was written some time
// before the kill, the serve floor file as the last serve left it.
class CrashRestartTest : public TrustedTimeTest {
 protected:
  void SetUp() override {
    TrustedTimeTest::SetUp();
    open_serve_floor_file(floor_path());
  }
  void TearDown() override {
    close_serve_floor_file();
    TrustedTimeTest::TearDown();
  }
  std::string floor_path() const { return (dir_ / "contract.floor").string(); }

 public:
  void kill_and_start_from(const Json& saved) {
    close_serve_floor_file();
    start_from(saved);
    open_serve_floor_file(floor_path());
  }
  // The PELK time a client is served: /contract (checked against the truth) or /now.
  double served_to(bool contract) {
    if (contract) return served_pelk();
    Json doc = Json::parse(testing::call_handler(&pelkd::now).body);
    return parse_iso_epoch(doc["pelk_time"].get<std::string>());
  }
};

TEST_F(CrashRestartTest, NoStartInTheSameBootServesBelowWhatAKilledDaemonServed) {
  struct Row {
    const char* name;
    double upstream_step_sec;  // the upstream's PELK step before the kill: the model slews
    const char* clients;       // c: /contract, n: /now, one serve each in turn
  };
  for (const Row& r : std::vector<Row>{
           {"kill during a backward slew, /now clients", -2.0, "n"},
           {"kill during a backward slew, /contract clients", -2.0, "c"},
           {"kill during a backward slew, mixed clients", -2.0, "nc"},
           {"kill during a forward slew, mixed clients", 2.0, "nc"},
           {"kill with no step, /now clients", 0.0, "n"},
           {"kill with an offset left in the deadband, /now clients", -0.2, "n"},
       }) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    sync();
    pass(5.0);
    upstream_jump_sec_ = r.upstream_step_sec;
    sync();
    save_cache();  // as after every good sync
    Json saved = Json::parse(read_text(settings().CACHE_FILE));
    double last_served = 0.0;
    std::string clients = r.clients;
    for (int i = 0; i < 8; ++i) {
      pass(0.25);
      last_served = served_to(clients[i % clients.size()] == 'c');
    }
    kill_and_start_from(saved);
    Json doc = honest_contract();
    double first = parse_iso_epoch(doc["pelk_time"].get<std::string>());
    EXPECT_GE(first, last_served);
    // The hold above the model is in the bound, the segment's too (honest_contract).
    EXPECT_GE(doc["uncertainty_ms"].get<double>(), (first - upstream_pelk()) * 1000.0);
    for (int i = 0; i < 8; ++i) {
      pass(0.5);
      EXPECT_GE(served_to(i % 2 == 0), first);
    }
    report_row(r.name);
  }
}

TEST_F(CrashRestartTest, TheKeptFloorBelongsToItsBootAndFollowsAReanchor) {
  sync();
  pass(1.0);
  upstream_jump_sec_ = -2.0;
  sync();
  pass(0.5);
  double served = served_to(false);
  save_cache();
  Json saved = Json::parse(read_text(settings().CACHE_FILE));
  // Another boot: the file's floor is no longer this boot's, and the reboot's own
  // bridge (the wall clock) decides.
  reboot(60.0);
  kill_and_start_from(saved);
  EXPECT_LT(served_to(false), served + 60.0);
  // A start without a cache file takes the kept floor at its first anchor, in the same boot.
  pass(1.0);
  double before_kill = served_to(false);
  kill_and_start_from(Json::object());
  sync();
  EXPECT_GE(served_to(false), before_kill);
  // After a holdover a sample re-anchors: the floor, and the file's, follow it down.
  pass(4 * 3600.0);
  upstream_jump_sec_ = -5.0;
  sync();
  double reanchored = served_to(false);
  EXPECT_NEAR(reanchored, upstream_pelk(), 0.001);
  kill_and_start_from(Json::object());
  sync();
  EXPECT_NEAR(served_to(false), upstream_pelk(), 0.001);
}

TEST_F(TrustedTimeTest, AnOldCacheFileStillLoads) {
  sync();
  pass(5.0);
  save_cache();
  Json saved = Json::parse(read_text(settings().CACHE_FILE));
  for (const char* member : {"boot_id", "saved_boot_clock_sec", "last_ok_boot_clock_sec", "anchor_latency_ms"}) {
    saved.erase(member);
  }
  EXPECT_EQ(saved.size(), 14u);
  pass(20.0);
  start_from(saved);
  expect_members(honest_contract(), R"({"mode":"LIVE","safe_to_consume":true,"api_latency_ms":40.0})");
}

}  // namespace
}  // namespace pelkd
