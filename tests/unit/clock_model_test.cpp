/*
 * Exercises the daemon's clock model by writing clock and sync fields straight into the shared
 * `_state` and asking the model functions about chosen monotonic instants. The model runs linearly
 * from an anchor, adds the slew correction due so far, and may then be lifted to the last served
 * time. Many cases share one worked slew, so the same numbers can be followed from the correction
 * through finalising to the reported mode. Finalising and the serve floor write back to the clock
 * state, so table loops set the fields they depend on again for each row.
 */
#include "pelkd/model/clock_model.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "pelkd/core/timestamps.hpp"

namespace pelkd {
namespace {

using testing::kT;

class ClockModelTest : public testing::DaemonTest {
 protected:
  // Anchor T / T - 10.0 at 500.0 with a slew of +2.0 s from 500.0 to 508.0 at 0.25 s/s.
  void set_worked_slew() {
    // A cache has to be present as well as an anchor, or the mode would be "warming" whatever the
    // slew says.
    _state.sync.cache = Json{{"pelk_time", iso_from_epoch(kT)}};
    _state.clock.anchor_pelk_epoch = kT;
    _state.clock.anchor_utc_epoch = kT - 10.0;
    _state.clock.anchor_mono = 500.0;
    _state.clock.slew_total_sec = 2.0;
    _state.clock.slew_start_mono = 500.0;
    _state.clock.slew_end_mono = 508.0;
    // The rate repeats what the other fields imply, 2.0 s over 8 s, so a change to the total or to
    // either end needs a new rate too.
    _state.clock.slew_rate = 0.25;
  }

  // last_ok written the way a good sync writes it, age_sec before the pinned wall clock.
  static std::string last_ok_aged(double age_sec) {
    // A negative age puts last_ok ahead of the wall clock; the mode table uses -3600.0 for that.
    return iso_from_wall_us(testing::wall_us_of(kT - age_sec), "+00:00");
  }
};

TEST_F(ClockModelTest, WorkedSlewRunsLinearlyAndHoldsItsTotalAfterTheEnd) {
  set_worked_slew();
  struct Row {
    double now_mono;
    double correction;
    double pelk;
    double utc;
  };
  // At 504.0 four seconds have passed and 4 * 0.25 = 1.0 s of slew is due, so PELK is kT + 4 + 1 =
  // kT + 5, with UTC 10 s lower. At 499.0 the elapsed time is -1 s, yet the correction stays 0.0
  // instead of going negative.
  for (const Row& r : std::vector<Row>{{499.0, 0.0, kT - 1.0, kT - 11.0},  // before the start
                                       {500.0, 0.0, kT, kT - 10.0},          // at the start
                                       {502.0, 0.5, kT + 2.5, kT - 7.5},
                                       {504.0, 1.0, kT + 5.0, kT - 5.0},
                                       {506.0, 1.5, kT + 7.5, kT - 2.5},
                                       {508.0, 2.0, kT + 10.0, kT},          // at the end
                                       {510.0, 2.0, kT + 12.0, kT + 2.0}}) {
    SCOPED_TRACE(r.now_mono);
    // Exact equality is fair here: the offsets are multiples of 0.5 and the rate is 0.25, all of
    // which a double holds without rounding.
    EXPECT_EQ(slew_correction(_state.clock, r.now_mono), r.correction);
    ModelEpochs m = model_epochs(_state.clock, r.now_mono);
    ASSERT_TRUE(m.has_time());
    EXPECT_EQ(*m.pelk, r.pelk);
    EXPECT_EQ(*m.utc, r.utc);
  }
}

TEST_F(ClockModelTest, CorrectionAtTheEndInstantIsExactlyTheTotal) {
  // A slew of -0.3 s as the anchor installation starts it: the interpolation at the
  // end instant would miss the total by rounding, so the end must give the total itself.
  _state.clock.anchor_pelk_epoch = kT;
  _state.clock.anchor_mono = 1030.0;
  _state.clock.slew_total_sec = -0.3;
  _state.clock.slew_start_mono = 1030.0;
  // This sum is rounded to a double near 1031, so end minus start is not quite 1.2; that is where
  // the rounding in an interpolated end value comes from.
  _state.clock.slew_end_mono = 1030.0 + 1.2;
  _state.clock.slew_rate = -0.3 / 1.2;
  EXPECT_EQ(slew_correction(_state.clock, *_state.clock.slew_end_mono), -0.3);
  EXPECT_EQ(slew_correction(_state.clock, 1030.0), 0.0);
}

TEST_F(ClockModelTest, FinalisingHappensFromTheEndInstantOnAndKeepsTheModelTime) {
  struct Row {
    const char* name;
    double now_mono;
    bool finalised;
  };
  for (const Row& r : std::vector<Row>{{"just before the end", 507.999999, false},
                                       {"exactly at the end", 508.0, true},
                                       {"after the end", 510.0, true}}) {
    SCOPED_TRACE(r.name);
    // Finalising moves the anchor to 508.0 and drops the slew, so without a fresh set-up the third
    // row would start from the second row's result.
    set_worked_slew();
    finalize_ended_slew(_state.clock, r.now_mono);
    if (!r.finalised) {
      EXPECT_EQ(_state.clock.anchor_mono, 500.0);
      EXPECT_EQ(_state.clock.slew_end_mono, 508.0);
      EXPECT_EQ(_state.clock.slew_total_sec, 2.0);
      continue;
    }
    // Eight seconds of running plus the whole 2.0 s of slew: kT + 8 + 2 for PELK, and kT - 10 + 8
    // + 2 = kT for UTC.
    EXPECT_EQ(_state.clock.anchor_pelk_epoch, kT + 10.0);
    EXPECT_EQ(_state.clock.anchor_utc_epoch, kT);
    EXPECT_EQ(_state.clock.anchor_mono, 508.0);  // the end instant, not the call's instant
    EXPECT_FALSE(_state.clock.slew_start_mono || _state.clock.slew_end_mono);
    EXPECT_EQ(_state.clock.slew_total_sec, 0.0);
    EXPECT_EQ(_state.clock.slew_rate, 0.0);
    ModelEpochs m = model_epochs(_state.clock, 510.0);
    // Two seconds after the new anchor the model gives kT + 10 + 2, the same value the unfinalised
    // slew gives at 510.0 in the table above. Finalising must not make served time jump.
    EXPECT_EQ(*m.pelk, kT + 12.0);
    EXPECT_EQ(*m.utc, kT + 2.0);
  }
}

TEST_F(ClockModelTest, FinishedSlewStaysSlewingUntilFinalisedThenLive) {
  set_worked_slew();
  _state.sync.last_ok = last_ok_aged(5.0);
  // The slew ended at 508.0, but the mode goes by the slew fields still being set, so code that
  // wants "live" has to finalise first. The age of 5 s keeps holdover out of the question.
  EXPECT_STREQ(mode_text(daemon_mode(_state, testing::at_boot(510.0), settings())), "slewing");
  finalize_ended_slew(_state.clock, 510.0);
  EXPECT_STREQ(mode_text(daemon_mode(_state, testing::at_boot(510.0), settings())), "live");
}

// The rows fix the precedence: a missing cache or anchor gives warming, then an absent or too old
// last_ok gives holdover, then a slew with an end and a nonzero total gives slewing, and what
// remains is live.
TEST_F(ClockModelTest, ModeTestsApplyInOrder) {
  struct Row {
    const char* name;
    std::function<void(DaemonState&)> change;  // applied to a live model with a recent sync
    const char* mode;
  };
  auto no_slew = [](DaemonState& s) {
    s.clock.slew_total_sec = 0.0;
    s.clock.slew_start_mono.reset();
    s.clock.slew_end_mono.reset();
    s.clock.slew_rate = 0.0;
  };
  // A last_ok that is present but yields no age passes the holdover test, while an absent one
  // fails it; both kinds are listed so that the two are not merged. The age limit is inclusive:
  // 45.0 s still passes, one microsecond more does not.
  std::vector<Row> rows = {
      {"recent sync, no slew", no_slew, "live"},
      {"cache absent with an anchor", [](DaemonState& s) { s.sync.cache.reset(); }, "warming"},
      {"anchor absent with a cache", [](DaemonState& s) { s.clock.anchor_pelk_epoch.reset(); }, "warming"},
      {"last_ok absent during a slew", [](DaemonState& s) { s.sync.last_ok.reset(); }, "holdover"},
      {"age exactly at the threshold", [](DaemonState& s) { s.sync.last_ok = last_ok_aged(45.0); }, "slewing"},
      {"age just above the threshold wins over the slew",
       [](DaemonState& s) { s.sync.last_ok = last_ok_aged(45.000001); }, "holdover"},
      {"last_ok in the wall clock's future, 50 s back on the monotonic clock",
       [](DaemonState& s) {
         // The wall clock alone would make this sync look brand new, so the 50 s on the monotonic
         // clock must decide, and 50 exceeds the 45 s threshold.
         s.sync.last_ok = last_ok_aged(-3600.0);
         s.sync.last_ok_mono = 504.0 - 50.0;  // the rows are judged at boot clock 504
       },
       "holdover"},
      {"last_ok in the wall clock's future counts as just now, no fresher",
       [](DaemonState& s) { s.sync.last_ok = last_ok_aged(-3600.0); }, "slewing"},
      {"empty last_ok has no age", [](DaemonState& s) { s.sync.last_ok = ""; }, "slewing"},
      {"unreadable last_ok has no age", [](DaemonState& s) { s.sync.last_ok = "last tuesday"; }, "slewing"},
      {"last_ok without an offset has no age", [](DaemonState& s) { s.sync.last_ok = "2025-12-01T00:00:00"; }, "slewing"},
      {"slew set with a zero total", [](DaemonState& s) { s.clock.slew_total_sec = 0.0; }, "live"},
      {"slew without an end", [](DaemonState& s) { s.clock.slew_end_mono.reset(); }, "live"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    _state = initial_state();
    set_worked_slew();
    _state.sync.last_ok = last_ok_aged(10.0);
    r.change(_state);
    // Judged in the middle of the worked slew at age 10 s, an unchanged state would read
    // "slewing"; any other mode is therefore the doing of the row's change.
    EXPECT_STREQ(mode_text(daemon_mode(_state, testing::at_boot(504.0), settings())), r.mode);
  }
}

TEST_F(ClockModelTest, ClientHitExactlyIdleAfterAgoStillSelectsTheActiveInterval) {
  settings().ACTIVE_REFRESH_SEC = 10.0;
  settings().IDLE_REFRESH_SEC = 30.0;
  settings().IDLE_AFTER_SEC = 60.0;
  struct Row {
    const char* name;
    std::optional<double> hit_mono;
    bool active;
    double refresh;
    double threshold;
    // An age of 20 s lies between the two thresholds, 15 s for the active interval and 45 s for
    // the idle one (1.5 times the refresh interval in both), so the same sync is holdover or live
    // depending on the client hit alone.
    const char* mode_at_age_20;
  };
  for (const Row& r : std::vector<Row>{{"never a client", std::nullopt, false, 30.0, 45.0, "live"},
                                       {"hit exactly IDLE_AFTER_SEC ago", 940.0, true, 10.0, 15.0, "holdover"},
                                       {"hit just over IDLE_AFTER_SEC ago", 939.999, false, 30.0, 45.0, "live"}}) {
    SCOPED_TRACE(r.name);
    set_worked_slew();
    // Without this the slew fields would still be set at 1000.0 and the rows expecting "live"
    // would read "slewing".
    finalize_ended_slew(_state.clock, 1000.0);
    _state.sync.last_ok = last_ok_aged(20.0);
    _state.poll.last_client_hit_monotonic = r.hit_mono;
    EXPECT_EQ(client_recently_active(_state, 1000.0, settings()), r.active);
    EXPECT_EQ(target_live_refresh_sec(_state, 1000.0, settings()), r.refresh);
    EXPECT_EQ(holdover_threshold_sec(_state, testing::at_boot(1000.0), settings()), r.threshold);
    EXPECT_STREQ(mode_text(daemon_mode(_state, testing::at_boot(1000.0), settings())), r.mode_at_age_20);
    EXPECT_EQ(client_recently_active(_state, mono_now(), settings()), r.active);  // the pinned monotonic clock reads 1000.0
  }
}

TEST_F(ClockModelTest, ModelWithoutAnchorHasNoTimeAndWithoutUtcAnchorUsesPelk) {
  EXPECT_FALSE(model_epochs(_state.clock, 1000.0).has_time());
  _state.clock.anchor_pelk_epoch = kT;
  _state.clock.anchor_mono = 990.0;
  ModelEpochs m = model_epochs(_state.clock, mono_now());  // reads the pinned monotonic clock
  // Ten seconds have passed since the anchor at 990.0; with no UTC anchor, UTC takes the PELK
  // value.
  EXPECT_EQ(m.pelk, kT + 10.0);
  EXPECT_EQ(m.utc, kT + 10.0);
}

TEST_F(ClockModelTest, ServeFloorNeverServesBelowTheLastServedTime) {
  struct Row {
    const char* name;
    std::optional<double> floor;
    double model_pelk;
    double served_pelk;
    double served_utc;
  };
  // The model's PELK-UTC difference is 10.0 s in every row.
  for (const Row& r : std::vector<Row>{{"no floor yet", std::nullopt, kT + 5.0, kT + 5.0, kT - 5.0},
                                       {"model behind the floor", kT + 7.25, kT + 5.0, kT + 7.25, kT - 2.75},
                                       {"model equal to the floor", kT + 5.0, kT + 5.0, kT + 5.0, kT - 5.0},
                                       {"model ahead of the floor", kT + 4.0, kT + 5.0, kT + 5.0, kT - 5.0}}) {
    SCOPED_TRACE(r.name);
    _state.clock.last_served_epoch = r.floor;
    // When the floor wins, UTC is lifted by the same amount, so the difference survives: floor kT
    // + 7.25 against model kT + 5 moves UTC from kT - 5 to kT - 2.75.
    ModelEpochs served = apply_serve_floor(_state.clock, {r.model_pelk, r.model_pelk - 10.0});
    EXPECT_EQ(served.pelk, r.served_pelk);
    EXPECT_EQ(served.utc, r.served_utc);
    // The served time becomes the new floor, whether it came from the model or from the old floor.
    EXPECT_EQ(_state.clock.last_served_epoch, r.served_pelk);
  }
  _state.clock.last_served_epoch = kT;
  EXPECT_FALSE(apply_serve_floor(_state.clock, {}).has_time());
  EXPECT_EQ(_state.clock.last_served_epoch, kT);  // no time, floor untouched
}

TEST_F(ClockModelTest, UncorrectedOffsetIsTheSlewStillToApplyOrTheDeadbandOffset) {
  struct Row {
    const char* name;
    double deadband_offset_sec;
    bool slewing;  // the worked slew of +2.0 s from 500.0 to 508.0
    double now_mono;
    double offset_ms;
  };
  // Half way through, 1.0 s of the 2.0 s is still to come, hence 1000 ms. The deadband row shows
  // that the result is a magnitude: -0.2 s becomes 200 ms.
  for (const Row& r : std::vector<Row>{{"slew not yet started", 0.0, true, 499.0, 2000.0},
                                       {"slew half way", 0.0, true, 504.0, 1000.0},
                                       {"slew at its end, not finalised", 0.0, true, 508.0, 0.0},
                                       {"offset left inside the deadband, model ahead", -0.2, false, 504.0, 200.0},
                                       {"nothing known", 0.0, false, 504.0, 0.0}}) {
    SCOPED_TRACE(r.name);
    _state = initial_state();
    set_worked_slew();
    if (!r.slewing) finalize_ended_slew(_state.clock, 508.0);
    _state.clock.deadband_offset_sec = r.deadband_offset_sec;
    EXPECT_NEAR(uncorrected_offset_ms(_state.clock, r.now_mono), r.offset_ms, 1e-9);
  }
}

}  // namespace
}  // namespace pelkd
