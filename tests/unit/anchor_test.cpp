/*
 * Checks how an arriving sample changes the clock model, using numbers worked out by hand around T
 * = kT. The fixture puts a known anchor, floor and last good sync into _state; the tests adjust
 * them, pass samples through install_and_log at monotonic time 1030.0 and compare the fields and
 * logged events that result. Two outcomes are told apart: after a recent sync the offset is
 * measured and then slewed or dropped, while after an old or absent one the model steps onto the
 * sample. Unreadable samples must throw and leave the state as it was.
 */
#include "pelkd/clock/anchor.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "pelkd/core/timestamps.hpp"
#include "pelkd/model/clock_model.hpp"

namespace pelkd {
namespace {

using testing::install_and_log;
using testing::kT;

// Both times are written as ISO text, the form install_and_log reads. Without utc the member is
// left out altogether, not set to null; MissingUtcTimeMakesUtcEqualPelk covers null separately.
Json sample_at(double pelk, std::optional<double> utc) {
  Json s = Json{{"pelk_time", iso_from_epoch(pelk)}};
  if (utc) s["utc_time"] = iso_from_epoch(*utc);
  return s;
}

// Starting point of the tests: at 1030.0 the model reads T + 30.0, half a second above the floor,
// so the floor plays no part unless a test raises it or a sample steps below it. A sample at T +
// 32.0 is thus 2.0 s ahead.
class AnchorTest : public testing::DaemonTest {
 protected:
  // Before the sample: anchor T / T - 10.0 at 1000.0, no slew, floor T + 29.5,
  // previous good sync 30 s old; the sample arrives at 1030.0.
  void SetUp() override {
    DaemonTest::SetUp();
    _state.sync.cache = sample_at(kT, kT - 10.0);
    _state.clock.anchor_pelk_epoch = kT;
    _state.clock.anchor_utc_epoch = kT - 10.0;
    _state.clock.anchor_mono = 1000.0;
    _state.clock.last_served_epoch = kT + 29.5;
    set_last_ok_age(30.0);
    _state.sync.last_sync_trigger = "scheduled";
  }

  // The age is counted back from wall time kT, whatever monotonic time the sample is installed at.
  // The text holds microseconds, so ages such as 45.000001 survive the conversion.
  static void set_last_ok_age(double age_sec) {
    _state.sync.last_ok = iso_from_wall_us(testing::wall_us_of(kT - age_sec), "+00:00");
  }

  // Every key the installation may write, to show that a refused sample wrote none.
  static Json written_keys() {
    const DaemonState& s = _state;
    // Optionals become null here, so an unset field and one holding 0.0 compare as different. A
    // field the installation starts to write has to be added, or a refused sample could change it
    // unnoticed.
    return Json{{"cache", s.sync.cache ? *s.sync.cache : Json(nullptr)},
                {"anchor", {json_or_null(s.clock.anchor_pelk_epoch), json_or_null(s.clock.anchor_utc_epoch),
                            json_or_null(s.clock.anchor_mono)}},
                {"slew", {s.clock.slew_total_sec, json_or_null(s.clock.slew_start_mono), json_or_null(s.clock.slew_end_mono),
                          s.clock.slew_rate}},
                {"floor", json_or_null(s.clock.last_served_epoch.get())},
                {"live", {json_or_null(s.sync.last_live_pelk_epoch), json_or_null(s.sync.last_live_utc_epoch)}},
                {"guard", {json_or_null(s.sync.rejoin_guard_until_mono), json_or_null(s.sync.rejoin_guard_reason),
                           json_or_null(s.sync.last_recovery_holdover_age_sec)}},
                {"measured", {json_or_null(s.sync.last_sync_delta_ms), json_or_null(s.sync.last_slew_threshold_ms)}}};
  }
};

TEST_F(AnchorTest, WorkedMeasurementsSlewOrDropTheOffset) {
  struct Row {
    const char* name;
    double max_slew_rate;
    double sample_offset;  // sample PELK time minus T; its UTC time is 5.0 s behind it
    double delta_ms;
    double slew_sec;       // 0.0: inside the deadband
    double slew_rate;
  };
  // First row: 32.0 - 30.0 = 2.0 s, which at 0.25 s per second takes 8.0 s. Second: 125 ms lies
  // inside the 250 ms deadband and starts nothing. Third, backwards: 0.3 / 0.25 = 1.2 s. Last: 0.5
  // / 1.0 would take 0.5 s, is stretched to the minimum of 1.0 s, and the rate drops to 0.5.
  for (const Row& r : std::vector<Row>{{"slew", 0.25, 32.0, 2000.0, 8.0, 0.25},
                                       {"deadband", 0.25, 30.125, 125.0, 0.0, 0.0},
                                       {"negative offset", 0.25, 29.7, -300.0, 1.2, -0.25},
                                       {"one-second minimum", 1.0, 30.5, 500.0, 1.0, 0.5}}) {
    SCOPED_TRACE(r.name);
    // The previous row moved the anchor to 1030.0, so each row goes back to the anchor at 1000.0.
    // The row's settings follow, where this call cannot overwrite them.
    SetUp();
    settings().MAX_SLEW_RATE = r.max_slew_rate;
    // Written as the difference of two sums so that it carries the same rounding as the model's.
    // Doubles near kT are about 0.24 microseconds apart, so 29.7 against 30.0 is not exactly -0.3;
    // slew_total_sec keeps the raw difference, while last_sync_delta_ms is expected as exactly
    // -300.0.
    double delta = (kT + r.sample_offset) - (kT + 30.0);
    install_and_log(sample_at(kT + r.sample_offset, kT + r.sample_offset - 5.0), 1030.0);
    // The model re-anchors at its own time and keeps its own PELK-UTC difference.
    EXPECT_EQ(_state.clock.anchor_pelk_epoch, kT + 30.0);
    // T + 30.0 - 10.0. Taking over the sample's 5.0 s difference instead would show as T + 25.0.
    EXPECT_EQ(_state.clock.anchor_utc_epoch, kT + 20.0);
    EXPECT_EQ(_state.clock.anchor_mono, 1030.0);
    EXPECT_EQ(_state.clock.last_served_epoch, kT + 29.5);
    EXPECT_EQ(_state.sync.last_sync_delta_ms, r.delta_ms);
    EXPECT_EQ(_state.sync.last_slew_threshold_ms, 250.0);
    EXPECT_EQ(_state.sync.last_live_pelk_epoch, kT + r.sample_offset);
    EXPECT_EQ(_state.sync.last_live_utc_epoch, kT + r.sample_offset - 5.0);
    EXPECT_FALSE(_state.sync.rejoin_guard_until_mono);
    const char* event = r.slew_sec > 0.0 ? "controlled_slew_started" : "api_sync_delta_within_deadband";
    auto lines = logged(event);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["level"], "INFO");
    EXPECT_EQ(lines[0]["sync_trigger"], "scheduled");
    EXPECT_EQ(lines[0]["trigger_offset_ms"], r.delta_ms);
    EXPECT_EQ(lines[0]["threshold_applied_ms"], 250.0);
    EXPECT_EQ(lines[0]["source_authority"], "pelk_api_core");
    EXPECT_EQ(lines[0]["local_role"], "contract_enforcement_layer");
    if (r.slew_sec == 0.0) {
      EXPECT_FALSE(_state.clock.slew_start_mono || _state.clock.slew_end_mono);
      EXPECT_EQ(_state.clock.slew_total_sec, 0.0);
      EXPECT_FALSE(lines[0].contains("slew_duration_sec"));
      EXPECT_TRUE(logged("controlled_slew_started").empty());
    } else {
      EXPECT_EQ(_state.clock.slew_total_sec, delta);
      EXPECT_EQ(_state.clock.slew_start_mono, 1030.0);
      EXPECT_NEAR(*_state.clock.slew_end_mono, 1030.0 + r.slew_sec, 1e-6);
      EXPECT_NEAR(_state.clock.slew_rate, r.slew_rate, 1e-9);
      EXPECT_EQ(lines[0]["slew_target_ms"], r.delta_ms);
      EXPECT_EQ(lines[0]["slew_duration_sec"], r.slew_sec);
    }
    // The next row expects exactly one line of its own event, and the deadband row none of the
    // slew event, so earlier lines have to go.
    clear_logged();
  }
}

TEST_F(AnchorTest, SlewCatchesUpWithTheSampleAtItsEnd) {
  install_and_log(sample_at(kT + 32.0, kT + 22.0), 1030.0);
  // T + 30.0, plus 4.0 s elapsed, plus 4.0 * 0.25 = 1.0 s of slew: halfway through, half of the
  // 2.0 s is corrected.
  EXPECT_EQ(model_epochs(_state.clock, 1034.0).pelk, kT + 35.0);  // the sample carried forward: T + 36.0
  // T + 30.0 + 8.0 + 2.0, which equals the sample at T + 32.0 carried forward by the same 8.0 s.
  EXPECT_EQ(model_epochs(_state.clock, 1038.0).pelk, kT + 40.0);
  EXPECT_STREQ(mode_text(daemon_mode(_state, testing::at_boot(1034.0), settings())), "slewing");
}

TEST_F(AnchorTest, ReanchorAfterLongOutageStepsAndArmsTheGuard) {
  set_last_ok_age(30000.4567);
  // Leftovers of an earlier measurement, and a slew still running at 1030.0: the step has to clear
  // the slew but keep the two measured values.
  _state.sync.last_sync_delta_ms = 7.0;
  _state.sync.last_slew_threshold_ms = 250.0;
  _state.clock.slew_total_sec = 1.0;
  _state.clock.slew_start_mono = 1000.0;
  _state.clock.slew_end_mono = 1100.0;
  _state.clock.slew_rate = 0.01;
  install_and_log(sample_at(kT + 32.0, kT + 25.0), 1030.0);
  EXPECT_EQ(_state.clock.anchor_pelk_epoch, kT + 32.0);
  EXPECT_EQ(_state.clock.anchor_utc_epoch, kT + 25.0);  // a step takes the sample's difference
  EXPECT_EQ(_state.clock.anchor_mono, 1030.0);
  EXPECT_EQ(_state.clock.last_served_epoch, kT + 32.0);
  EXPECT_FALSE(_state.clock.slew_start_mono || _state.clock.slew_end_mono);
  EXPECT_EQ(_state.clock.slew_total_sec, 0.0);
  EXPECT_EQ(_state.clock.slew_rate, 0.0);
  // 10.0 s after the sample's arrival at 1030.0.
  EXPECT_EQ(_state.sync.rejoin_guard_until_mono, 1040.0);
  EXPECT_EQ(_state.sync.rejoin_guard_reason, "guarded_recovery_after_holdover");
  // The age is rounded to three decimals: 30000.4567 becomes 30000.457.
  EXPECT_EQ(_state.sync.last_recovery_holdover_age_sec, 30000.457);
  EXPECT_EQ(_state.sync.last_sync_delta_ms, 7.0);  // a step measures nothing
  EXPECT_EQ(_state.sync.last_slew_threshold_ms, 250.0);
  EXPECT_TRUE(logged().empty());
}

TEST_F(AnchorTest, DecisionBoundaries) {
  struct Row {
    const char* name;
    double age;
    double active_refresh;  // with a client hit just now
    bool reanchor;
    bool guard;
  };
  // An ACTIVE_REFRESH_SEC of 30.0 gives a limit of 45.0 s here, and 10.0 gives 15.0 s. An age
  // above the limit steps; the limit itself still measures. The guard has its own limit of 21600.0
  // s, which also has to be exceeded. One microsecond, the finest step of the stored text,
  // separates each pair.
  for (const Row& r : std::vector<Row>{{"age exactly at the threshold measures", 45.0, 30.0, false, false},
                                       {"age just above the threshold re-anchors", 45.000001, 30.0, true, false},
                                       {"active client lowers the threshold", 15.000001, 10.0, true, false},
                                       {"age at the lowered threshold measures", 15.0, 10.0, false, false},
                                       {"age exactly at the soft limit arms no guard", 21600.0, 30.0, true, false},
                                       {"age just above the soft limit arms the guard", 21600.000001, 30.0, true,
                                        true}}) {
    SCOPED_TRACE(r.name);
    SetUp();
    settings().ACTIVE_REFRESH_SEC = r.active_refresh;
    _state.poll.last_client_hit_monotonic = 1030.0;
    set_last_ok_age(r.age);
    install_and_log(sample_at(kT + 32.0, kT + 22.0), 1030.0);
    EXPECT_EQ(_state.clock.anchor_pelk_epoch, r.reanchor ? kT + 32.0 : kT + 30.0);
    EXPECT_EQ(_state.clock.last_served_epoch, r.reanchor ? kT + 32.0 : kT + 29.5);
    EXPECT_EQ(_state.sync.rejoin_guard_until_mono.has_value(), r.guard);
    EXPECT_EQ(_state.sync.last_sync_delta_ms.has_value(), !r.reanchor);
  }
}

TEST_F(AnchorTest, FirstSampleAfterColdStartReanchorsWithoutGuard) {
  // Drops all that SetUp prepared. There is no anchor to measure against and no last sync, so the
  // sample is taken as it is, and without an outage age no guard is armed.
  _state = initial_state();
  install_and_log(sample_at(kT + 32.0, kT + 22.0), 1030.0);
  EXPECT_EQ(_state.clock.anchor_pelk_epoch, kT + 32.0);
  EXPECT_EQ(_state.clock.last_served_epoch, kT + 32.0);
  EXPECT_FALSE(_state.sync.rejoin_guard_until_mono || _state.sync.last_sync_delta_ms);
  EXPECT_TRUE(logged().empty());
}

TEST_F(AnchorTest, DeltaExactlyAtTheDeadbandIsInside) {
  struct Row {
    const char* name;
    double sample_offset;
    bool slews;
  };
  // 0.25 is exact in binary, so the first two offsets hit the limit without rounding, and the
  // extra microsecond of the last row is still larger than the spacing of doubles near kT.
  for (const Row& r : std::vector<Row>{{"+0.25", 30.25, false}, {"-0.25", 29.75, false}, {"+0.250001", 30.250001, true}}) {
    SCOPED_TRACE(r.name);
    SetUp();
    install_and_log(sample_at(kT + r.sample_offset, std::nullopt), 1030.0);
    EXPECT_EQ(_state.clock.slew_end_mono.has_value(), r.slews);
  }
}

TEST_F(AnchorTest, ModelBehindTheFloorIsMeasuredFromTheFloor) {
  // The model alone reads T + 30.0 and would give 2000 ms. With the floor at T + 31.0 both anchor
  // and offset start there: 32.0 - 31.0 = 1000 ms, and UTC follows 10.0 s behind at T + 21.0.
  _state.clock.last_served_epoch = kT + 31.0;
  install_and_log(sample_at(kT + 32.0, kT + 22.0), 1030.0);
  EXPECT_EQ(_state.clock.anchor_pelk_epoch, kT + 31.0);
  EXPECT_EQ(_state.clock.anchor_utc_epoch, kT + 21.0);
  EXPECT_EQ(_state.sync.last_sync_delta_ms, 1000.0);
  EXPECT_EQ(_state.clock.slew_total_sec, 1.0);
  EXPECT_EQ(_state.clock.last_served_epoch, kT + 31.0);
}

TEST_F(AnchorTest, SampleInsideTheDeadbandCancelsASlewKeepingWhatItCorrected) {
  // A slew of +2.0 s started at 1028.0 has added 0.5 s by 1030.0.
  _state.clock.anchor_pelk_epoch = kT + 28.0;
  _state.clock.anchor_utc_epoch = kT + 18.0;
  _state.clock.anchor_mono = 1028.0;
  _state.clock.slew_total_sec = 2.0;
  _state.clock.slew_start_mono = 1028.0;
  _state.clock.slew_end_mono = 1036.0;
  _state.clock.slew_rate = 0.25;
  install_and_log(sample_at(kT + 30.625, std::nullopt), 1030.0);
  // T + 28.0, plus 2.0 s elapsed, plus 2.0 * 0.25 = 0.5 s of slew. The remaining 1.5 s are
  // dropped, and the sample lies 125 ms ahead of this value.
  EXPECT_EQ(_state.clock.anchor_pelk_epoch, kT + 30.5);
  EXPECT_EQ(_state.clock.anchor_utc_epoch, kT + 20.5);
  EXPECT_FALSE(_state.clock.slew_end_mono);
  EXPECT_EQ(_state.sync.last_sync_delta_ms, 125.0);
}

TEST_F(AnchorTest, FinishedSlewCountsInFullAndTheEventNamesTheTrigger) {
  _state.clock.slew_total_sec = 1.0;
  _state.clock.slew_start_mono = 1000.0;
  _state.clock.slew_end_mono = 1004.0;
  _state.clock.slew_rate = 0.25;
  _state.sync.last_sync_trigger = "client_now";
  install_and_log(sample_at(kT + 31.0, std::nullopt), 1030.0);
  // The slew ended at 1004.0, so exactly its 1.0 s is added to T + 30.0. Applying the rate for all
  // 30 s would add 7.5 s.
  EXPECT_EQ(_state.clock.anchor_pelk_epoch, kT + 31.0);
  EXPECT_EQ(_state.sync.last_sync_delta_ms, 0.0);
  EXPECT_EQ(logged("api_sync_delta_within_deadband").at(0)["sync_trigger"], "client_now");
}

TEST_F(AnchorTest, ReanchorBelowTheFloorLowersIt) {
  _state.sync.last_ok.reset();  // holdover: the next sample steps
  install_and_log(sample_at(kT + 20.0, kT + 10.0), 1030.0);
  EXPECT_EQ(_state.clock.last_served_epoch, kT + 20.0);
  // A floor left at T + 29.5 would lift the served time above the new anchor; lowering it lets the
  // stepped time through unchanged.
  ModelEpochs served = apply_serve_floor(_state.clock, model_epochs(_state.clock, 1030.0));
  EXPECT_EQ(served.pelk, kT + 20.0);
  EXPECT_EQ(served.utc, kT + 10.0);
}

TEST_F(AnchorTest, MissingUtcTimeMakesUtcEqualPelk) {
  struct Row {
    const char* name;
    std::optional<Json> utc_time;
  };
  for (const Row& r : std::vector<Row>{{"absent", std::nullopt}, {"null", Json(nullptr)}, {"empty", Json("")}}) {
    SCOPED_TRACE(r.name);
    // Without a last sync the sample steps, so its own UTC time, or the lack of one, reaches the
    // anchor.
    _state = initial_state();
    Json sample = sample_at(kT + 32.0, std::nullopt);
    if (r.utc_time) sample["utc_time"] = *r.utc_time;
    install_and_log(sample, 1030.0);
    EXPECT_EQ(_state.clock.anchor_utc_epoch, kT + 32.0);
    EXPECT_EQ(_state.sync.last_live_utc_epoch, kT + 32.0);
  }
}

TEST_F(AnchorTest, CacheKeepsEveryMemberAsReceivedInOrder) {
  // The members stand out of alphabetical order, at the top and inside extra, so a JSON type that
  // sorts its keys would fail here. 37.0 must not turn into 37 either.
  Json sample = Json::parse(R"({"zone": "Zürich", "utc_time": ")" + iso_from_epoch(kT + 22.0) +
                            R"(", "extra": {"b": 1, "a": [2, null]}, "pelk_time": ")" + iso_from_epoch(kT + 32.0) +
                            R"(", "leap": 37.0})");
  install_and_log(sample, 1030.0);
  ASSERT_TRUE(_state.sync.cache);
  EXPECT_EQ(_state.sync.cache->dump(), sample.dump());
  std::vector<std::string> keys;
  for (auto& item : _state.sync.cache->items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"zone", "utc_time", "extra", "pelk_time", "leap"}));
}

TEST_F(AnchorTest, UnreadableSampleChangesNothing) {
  struct Row {
    const char* name;
    Json sample;
  };
  std::string good = iso_from_epoch(kT + 32.0);
  // The last two rows have a good pelk_time, so both times have to be read before the first field
  // is written.
  std::vector<Row> rows = {{"not an object", Json::array({good})},
                           {"pelk_time missing", Json{{"utc_time", good}}},
                           {"pelk_time null", Json{{"pelk_time", nullptr}}},
                           {"pelk_time empty", Json{{"pelk_time", ""}}},
                           {"pelk_time a number", Json{{"pelk_time", 1767225632.0}}},
                           {"pelk_time not a timestamp", Json{{"pelk_time", "soon"}}},
                           {"pelk_time an impossible date", Json{{"pelk_time", "2026-02-30T00:00:00Z"}}},
                           {"utc_time not a timestamp", Json{{"pelk_time", good}, {"utc_time", "later"}}},
                           {"utc_time a number", Json{{"pelk_time", good}, {"utc_time", 5}}}};
  // Values that a premature reset would clear, so that an unchanged state means more than one
  // still unset.
  _state.sync.rejoin_guard_until_mono = 990.0;
  _state.sync.last_sync_delta_ms = 12.0;
  Json before = written_keys();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_ANY_THROW(install_and_log(r.sample, 1030.0));
    EXPECT_EQ(written_keys(), before);
  }
  EXPECT_TRUE(logged().empty());
}

}  // namespace
}  // namespace pelkd
